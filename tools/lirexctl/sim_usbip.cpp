#include "sim_usbip.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "lirex/lirex_sim.h"
#include "output.h"
#include "tool_error.h"
#include "virtual_state.h"

namespace lirexctl {

namespace {

std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    return names;
}

// The sysfs folder of the USB device with the module's vendor, this
// product and this serial number, or empty.
std::string usb_device_folder(const char* product, const std::string& serial)
{
    for (const auto& name : entries("/sys/bus/usb/devices")) {
        const std::string folder = "/sys/bus/usb/devices/" + name;
        if (first_line(folder + "/idVendor") == "04b4" && first_line(folder + "/idProduct") == product &&
            first_line(folder + "/serial") == serial)
            return folder;
    }
    return {};
}

// The serial number of virtual module k.
std::string module_serial(uint32_t k)
{
    char text[16];
    std::snprintf(text, sizeof text, "LXV-%04u", static_cast<unsigned>(k));
    return text;
}

// The device nodes of one class ("video4linux", "hidraw") below a USB
// device's folder.
std::vector<std::string> class_nodes(const std::string& device, const char* klass)
{
    std::vector<std::string> nodes;
    for (const auto& name : entries("/sys/class/" + std::string(klass))) {
        char target[4096] = {};
        const std::string link = "/sys/class/" + std::string(klass) + "/" + name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        // The class entry points into the device tree: ../../devices/...
        const std::string resolved(target, static_cast<size_t>(n));
        const std::string tail = device.substr(device.find_last_of('/') + 1);
        if (resolved.find("/" + tail + "/") != std::string::npos)
            nodes.push_back("/dev/" + name);
    }
    return nodes;
}

struct Face {
    const char* label;
    const char* product;
    const char* klass;  // the node class to list, or null for the usbfs node
};

}  // namespace

int run_sim_usbip(const Invocation& inv, double seconds)
{
    if (::geteuid() != 0)
        throw ToolError(kExitNoDevice, "attaching USB devices to the kernel needs root (sudo lirexctl sim --usbip)");
    uint32_t faces = LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_HID | LIREX_SIM_USBIP_VIDEO;
    if (inv.line.has("--isochronous"))
        faces |= LIREX_SIM_USBIP_ISOCHRONOUS;
    uint32_t modules = 1;
    // Each face takes one of vhci_hcd's eight high-speed ports: two whole
    // modules fit; more fail with the kernel's reason.
    if (auto m = inv.line.value("--modules"))
        modules = static_cast<uint32_t>(parse_unsigned(*m, "--modules", 1, LIREX_SIM_MAX_MODULES));
    catch_interrupts();
    // The saved settings are module 1's; the others start at their
    // power-on defaults.
    VirtualState state;
    state.restore();
    const int32_t rc = LirexSim_UsbIpAttachModules(modules, faces);
    if (rc != 0) {
        int32_t ports[3] = {};
        char why[256] = {};
        LirexSim_UsbIpStatus(ports, why, sizeof why);
        if (rc == LIREX_RC_NOT_CONNECTED)
            throw ToolError(kExitNoDevice, why);
        throw ToolError(kExitModuleError, std::string("cannot attach the virtual module: ") + why);
    }
    const Face list[] = {{"control (bulk)", "0003", nullptr},
                         {"control (HID)", "0004", "hidraw"},
                         {"video bridge", "00c3", "video4linux"}};
    // The kernel enumerates each device within a second and binds its
    // drivers shortly after.
    std::vector<std::vector<std::string>> shown(modules, std::vector<std::string>(3));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool all = true;
        for (uint32_t k = 1; k <= modules; ++k) {
            for (size_t i = 0; i < 3; ++i) {
                const std::string folder = usb_device_folder(list[i].product, module_serial(k));
                if (folder.empty()) {
                    all = false;
                    continue;
                }
                std::string& node = shown[k - 1][i];
                if (list[i].klass == nullptr) {
                    node = "/dev/bus/usb/" + std::string(3 - std::min<size_t>(3, first_line(folder + "/busnum").size()), '0') +
                           first_line(folder + "/busnum") + "/" +
                           std::string(3 - std::min<size_t>(3, first_line(folder + "/devnum").size()), '0') +
                           first_line(folder + "/devnum");
                } else {
                    const auto nodes = class_nodes(folder, list[i].klass);
                    if (nodes.empty())
                        all = false;
                    else
                        node = nodes.front();
                }
            }
        }
        if (all || std::chrono::steady_clock::now() > deadline || interrupted())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (inv.json) {
        // One module: its faces. Several: an object of them by serial number.
        Json json;
        json.begin_object();
        for (uint32_t k = 1; k <= modules; ++k) {
            if (modules > 1)
                json.key(module_serial(k)).begin_object();
            for (size_t i = 0; i < 3; ++i) {
                json.key(list[i].label);
                if (shown[k - 1][i].empty())
                    json.null();
                else
                    json.value(shown[k - 1][i]);
            }
            if (modules > 1)
                json.end_object();
        }
        print("%s\n", json.end_object().str().c_str());
    } else {
        print("%s attached through vhci_hcd (%s video):\n", modules > 1 ? "virtual modules" : "virtual module",
              (faces & LIREX_SIM_USBIP_ISOCHRONOUS) != 0 ? "isochronous" : "bulk");
        for (uint32_t k = 1; k <= modules; ++k) {
            print("  %s\n", module_serial(k).c_str());
            for (size_t i = 0; i < 3; ++i)
                print("    %-15s 04b4:%s  %s\n", list[i].label, list[i].product,
                      shown[k - 1][i].empty() ? "(no node yet)" : shown[k - 1][i].c_str());
        }
        print("from another shell, every command reaches it through the kernel's drivers: lirexctl info\n");
        print("Ctrl-C detaches %s\n", modules > 1 ? "them" : "it");
    }
    if (seconds > 0)
        sleep_unless_interrupted(seconds);
    else
        while (!interrupted())
            sleep_unless_interrupted(3600);
    LirexSim_UsbIpDetach();
    state.save();
    return kExitOk;
}

}  // namespace lirexctl
