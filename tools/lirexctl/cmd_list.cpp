#include <cstdio>
#include <vector>

#include "commands.h"
#include "device_list.h"
#include "lirex/lirex_sim.h"
#include "lirex/toflib.h"
#include "output.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

// The virtual bridge's formats, through the streaming interface the
// library uses for real bridges.
std::vector<toflib_stream_format> virtual_bridge_formats()
{
    std::vector<toflib_stream_format> formats;
    if (LirexSim_Install() != 0)
        return formats;
    toflib_context* ctx = nullptr;
    if (toflib_create(&ctx) == TOFLIB_OK) {
        int32_t type = 0;
        if (toflib_connect(ctx, &type) == TOFLIB_OK) {
            uint8_t count = 0;
            std::vector<toflib_stream_format> all(255);
            if (toflib_stream_get_formats(ctx, &count, all.data()) == TOFLIB_OK)
                formats.assign(all.begin(), all.begin() + count);
            toflib_disconnect(ctx);
        }
        toflib_destroy(ctx);
    }
    LirexSim_Uninstall();
    return formats;
}

std::string format_text(const toflib_stream_format& f)
{
    return std::to_string(f.FrameWidth) + "x" + std::to_string(f.FrameHeight) + " " +
           std::to_string(f.PixelBitCount) + " bit, " + std::to_string(f.AvgTimePerFrame) + " us a frame";
}

void json_nodes(Json& json, const char* key, const std::vector<NodeEntry>& nodes, const char* detail_key)
{
    json.key(key).begin_array();
    for (const auto& n : nodes) {
        json.begin_object().key("node").value(n.node).key("vendor").value(n.vendor).key("product").value(n.product);
        json.key("serial").value(n.serial);
        if (detail_key != nullptr)
            json.key(detail_key).value(n.detail);
        json.end_object();
    }
    json.end_array();
}

std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

}  // namespace

int run_list(const Invocation& inv)
{
    if (!inv.line.positionals().empty())
        throw usage_error("list takes no arguments");
    const DeviceList list = list_devices();
    std::vector<toflib_stream_format> virtual_formats;
    if (inv.link.virtual_module)
        virtual_formats = virtual_bridge_formats();

    if (inv.json) {
        Json json;
        json.begin_object().key("usb").begin_array();
        for (const auto& f : list.usb) {
            json.begin_object().key("face").value(f.face).key("vendor").value(f.vendor).key("product").value(f.product);
            json.key("bus_path").value(f.bus_path).key("node").value(f.node).key("serial").value(f.serial);
            json.end_object();
        }
        json.end_array();
        json_nodes(json, "hid", list.hid, nullptr);
        json_nodes(json, "video", list.video, "formats");
        json_nodes(json, "serial", list.serial, "product_name");
        if (inv.link.virtual_module) {
            json.key("virtual").begin_object().key("faces").begin_array();
            json.value("usb bulk 04b4:0003").value("hid 04b4:0004").value("bluetooth").value("video bridge 04b4:00c3");
            json.value("serial (lirexctl sim)").end_array().key("formats").begin_array();
            for (const auto& f : virtual_formats)
                json.value(format_text(f));
            json.end_array().end_object();
        }
        json.end_object();
        print("%s\n", json.str().c_str());
        return list.empty() && !inv.link.virtual_module ? kExitNoDevice : kExitOk;
    }

    for (const auto& f : list.usb)
        print("usb     %s:%s  %-13s bus %-8s %s  serial %s\n", f.vendor.c_str(), f.product.c_str(), f.face.c_str(),
              f.bus_path.c_str(), or_dash(f.node).c_str(), or_dash(f.serial).c_str());
    for (const auto& h : list.hid)
        print("hid     %s:%s  %s  serial %s\n", h.vendor.c_str(), h.product.c_str(), h.node.c_str(),
              or_dash(h.serial).c_str());
    for (const auto& v : list.video)
        print("video   %s:%s  %s  formats %s\n", v.vendor.c_str(), v.product.c_str(), v.node.c_str(),
              or_dash(v.detail).c_str());
    for (const auto& s : list.serial)
        print("serial  %s  %s%s%s %s\n", s.node.c_str(), s.vendor.empty() ? "" : (s.vendor + ":" + s.product).c_str(),
              s.detail.empty() ? "" : "  ", s.detail.c_str(), s.vendor == "04b4" ? "(looks like the module)" : "");
    if (inv.link.virtual_module) {
        print("virtual module (--virtual): USB bulk 04b4:0003, HID 04b4:0004, Bluetooth, video bridge 04b4:00c3\n");
        for (size_t i = 0; i < virtual_formats.size(); ++i)
            print("  format %zu  %s\n", i, format_text(virtual_formats[i]).c_str());
        print("  serial face: run 'lirexctl sim' and connect with --port PATH\n");
    }
    if (list.empty() && !inv.link.virtual_module) {
        std::fprintf(stderr, "lirexctl: no module found; plug it in (USB), check the udev rules (README), or try "
                             "'lirexctl --virtual info'\n");
        return kExitNoDevice;
    }
    return kExitOk;
}

}  // namespace lirexctl
