/*
 * Gathers what the host's device nodes and the library each report about attached modules, and
 * prints both as one JSON object or as text lines. run_list collects everything first, from the
 * device scan and from an enumeration through a short library session, then writes one of the two
 * forms. A library that does not open costs only the module entries, as the device nodes are
 * listed without it. The JSON helpers write into the Json object they are given and close what
 * they open, so they can be called in turn inside an open object. The exit code tells whether
 * anything was found.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "device_list.h"
#include "lirex/lirex.h"
#include "lirex/toflib.h"
#include "session.h"
#include "output.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {

namespace {

std::string format_text(const toflib_stream_format& f)
{
    return std::to_string(f.FrameWidth) + "x" + std::to_string(f.FrameHeight) + " " +
           std::to_string(f.PixelBitCount) + " bit, " + std::to_string(f.AvgTimePerFrame) + " us a frame";
}

// The frame interval goes out unconverted, so its unit is part of the key.
void json_format(Json& json, const toflib_stream_format& f)
{
    json.begin_object().key("width").value(f.FrameWidth).key("height").value(f.FrameHeight);
    json.key("bits_per_pixel").value(f.PixelBitCount).key("frame_interval_us").value(f.AvgTimePerFrame).end_object();
}

// Decides how a node's detail string is read: as a product name, as the reason a node has no
// formats, or not at all.
enum class Detail { None, Formats, ProductName };

// Writes a key and its array, so the caller must have an object open. An empty list still gives
// the key, with an empty array.
void json_nodes(Json& json, const char* key, const std::vector<NodeEntry>& nodes, Detail detail)
{
    json.key(key).begin_array();
    for (const auto& n : nodes) {
        json.begin_object().key("node").value(n.node).key("vendor").value(n.vendor).key("product").value(n.product);
        json.key("serial").value(n.serial);
        if (detail == Detail::ProductName) {
            json.key("product_name").value(n.detail);
        } else if (detail == Detail::Formats) {
            json.key("formats").begin_array();
            for (const auto& f : n.formats)
                json.begin_object().key("fourcc").value(f.fourcc).key("width").value(f.width)
                    .key("height").value(f.height).end_object();
            json.end_array();
            // Why a node shows no formats, when it could not be asked.
            if (n.formats.empty() && !n.detail.empty())
                json.key("error").value(n.detail);
        }
        json.end_object();
    }
    json.end_array();
}

// Keeps the columns of the text lines filled; the JSON form writes the empty string itself.
std::string or_dash(const std::string& s) { return s.empty() ? "-" : s; }

// Every module the library finds, virtual ones included, without opening
// any; empty when the library does not open.
std::vector<Lirex_ModuleInfo> modules_present(LinkChoice link)
{
    // The library's open reads the default module's settings, which the
    // list does not show: no drain before those reads.
    link.drain_ms = 0;
    // A ToolError from the session or from either enumeration ends in the handler below: an empty
    // list and a note on stderr, so JSON on stdout stays parseable.
    try {
        Session session(link, Session::Control::None);
        uint32_t count = 0;
        // A null buffer with room for 0 entries asks for the count alone; the second call fills a
        // buffer of that size.
        check_rc("listing the modules", Lirex_EnumerateModules(session.library(), nullptr, 0, &count));
        std::vector<Lirex_ModuleInfo> modules(count);
        check_rc("listing the modules", Lirex_EnumerateModules(session.library(), modules.data(), count, &count));
        // The count can change between the two calls. With 3 entries allocated and 2 reported, the
        // blank third is cut; with 5 reported, the size stays 3, as growing would add blank
        // entries.
        modules.resize(std::min<size_t>(count, modules.size()));
        return modules;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "lirexctl: %s; the modules are listed by their faces only\n", e.what());
        return {};
    }
}

std::vector<std::string> face_names(const Lirex_ModuleInfo& m)
{
    // Names come out in the order of the table, whatever the bits. A module with the serial and
    // HID bits gives "HID", "serial"; a bit outside the table adds nothing.
    std::vector<std::string> names;
    const std::pair<uint32_t, const char*> faces[] = {
        {LIREX_MODULE_FACE_USB_BULK, "bulk"}, {LIREX_MODULE_FACE_USB_HID, "HID"},
        {LIREX_MODULE_FACE_VIDEO_BRIDGE, "video bridge"}, {LIREX_MODULE_FACE_SERIAL, "serial"},
        {LIREX_MODULE_FACE_BLUETOOTH, "Bluetooth"}};
    for (const auto& [bit, name] : faces)
        if ((m.faces & bit) != 0)
            names.emplace_back(name);
    return names;
}

void json_modules(Json& json, const std::vector<Lirex_ModuleInfo>& modules)
{
    json.key("modules").begin_array();
    for (const auto& m : modules) {
        json.begin_object().key("serial").value(m.serialNumber).key("port_path").value(m.usbPortPath);
        json.key("faces").begin_array();
        for (const auto& name : face_names(m))
            json.value(name);
        json.end_array().key("video_node").value(m.videoNode);
        json.key("manufacturer").value(m.manufacturer).key("product").value(m.product).end_object();
    }
    json.end_array();
}

void print_modules(const std::vector<Lirex_ModuleInfo>& modules)
{
    for (const auto& m : modules) {
        std::string faces;
        for (const auto& name : face_names(m))
            faces += (faces.empty() ? "" : ", ") + name;
        // The node follows the last face name after a space, without a comma, as in "bulk, video
        // bridge /dev/video0".
        if (m.videoNode[0] != '\0')
            faces += std::string(" ") + m.videoNode;
        // The space goes in only when both strings are there, so one alone has no stray blank.
        std::string strings = std::string(m.manufacturer) + (m.manufacturer[0] && m.product[0] ? " " : "") + m.product;
        print("module  %s  port %s  %s%s%s\n", or_dash(m.serialNumber).c_str(), or_dash(m.usbPortPath).c_str(),
              faces.c_str(), strings.empty() ? "" : "  ", strings.c_str());
    }
}

}  // namespace

int run_list(const Invocation& inv)
{
    if (!inv.line.positionals().empty())
        throw usage_error("list takes no arguments");
    // Both lists are complete before anything goes to stdout, so a library failure is told ahead
    // of the listing.
    const DeviceList list = list_devices();
    const std::vector<Lirex_ModuleInfo> modules = modules_present(inv.link);
    std::vector<toflib_stream_format> virtual_formats;
    if (inv.link.virtual_module)
        virtual_formats = bridge_formats_without_library(true);

    if (inv.json) {
        Json json;
        json.begin_object();
        json_modules(json, modules);
        json.key("usb").begin_array();
        for (const auto& f : list.usb) {
            json.begin_object().key("face").value(f.face).key("vendor").value(f.vendor).key("product").value(f.product);
            json.key("bus_path").value(f.bus_path).key("node").value(f.node).key("serial").value(f.serial);
            json.key("manufacturer").value(f.manufacturer).key("product_name").value(f.product_name);
            json.end_object();
        }
        json.end_array();
        json_nodes(json, "hid", list.hid, Detail::None);
        json_nodes(json, "video", list.video, Detail::Formats);
        json_nodes(json, "serial", list.serial, Detail::ProductName);
        // This key appears only with a virtual module, while the other top-level keys are written
        // even when their arrays are empty.
        if (inv.link.virtual_module) {
            json.key("virtual").begin_object().key("faces").begin_array();
            // A null vendor or product becomes a JSON null, which keeps a face without USB ids
            // apart from one with an empty id.
            const auto face = [&json](const char* name, const char* vendor, const char* product) {
                json.begin_object().key("face").value(name).key("vendor");
                vendor != nullptr ? json.value(vendor) : json.null();
                json.key("product");
                product != nullptr ? json.value(product) : json.null();
                json.end_object();
            };
            face("bulk control", "04b4", "0003");
            face("HID control", "04b4", "0004");
            face("video bridge", "04b4", "00c3");
            face("bluetooth", nullptr, nullptr);
            face("serial", nullptr, nullptr);
            json.end_array().key("formats").begin_array();
            for (const auto& f : virtual_formats)
                json_format(json, f);
            json.end_array().end_object();
        }
        json.end_object();
        print("%s\n", json.str().c_str());
        // The object is printed even when nothing was found; a script tells that case by the exit
        // code.
        return list.empty() && modules.empty() && !inv.link.virtual_module ? kExitNoDevice : kExitOk;
    }

    print_modules(modules);
    for (const auto& f : list.usb)
        print("usb     %s:%s  %-13s bus %-8s %s  serial %s\n", f.vendor.c_str(), f.product.c_str(), f.face.c_str(),
              f.bus_path.c_str(), or_dash(f.node).c_str(), or_dash(f.serial).c_str());
    for (const auto& h : list.hid)
        print("hid     %s:%s  %s  serial %s\n", h.vendor.c_str(), h.product.c_str(), h.node.c_str(),
              or_dash(h.serial).c_str());
    // Text shows the node's detail string here, not its list of formats; the JSON form writes the
    // list.
    for (const auto& v : list.video)
        print("video   %s:%s  %s  formats %s\n", v.vendor.c_str(), v.product.c_str(), v.node.c_str(),
              or_dash(v.detail).c_str());
    // The joined vendor and product string is a temporary that lives until the print call ends, so
    // its c_str() is valid there.
    for (const auto& s : list.serial)
        print("serial  %s  %s%s%s %s\n", s.node.c_str(), s.vendor.empty() ? "" : (s.vendor + ":" + s.product).c_str(),
              s.detail.empty() ? "" : "  ", s.detail.c_str(), s.vendor == "04b4" ? "(looks like the module)" : "");
    if (inv.link.virtual_module) {
        print("virtual module%s (--virtual): USB bulk 04b4:0003, HID 04b4:0004, Bluetooth, video bridge 04b4:00c3\n",
              inv.link.virtual_count > 1 ? "s" : "");
        for (size_t i = 0; i < virtual_formats.size(); ++i)
            print("  format %zu  %s\n", i, format_text(virtual_formats[i]).c_str());
        print("  serial face: run 'lirexctl sim' and connect with --port PATH\n");
    }
    // A virtual module counts as found, so this hint needs all three sources to be empty.
    if (list.empty() && modules.empty() && !inv.link.virtual_module) {
        std::fprintf(stderr, "lirexctl: no module found; plug it in (USB), check the udev rules (README), or try "
                             "'lirexctl --virtual info'\n");
        return kExitNoDevice;
    }
    return kExitOk;
}

}  // namespace lirexctl
