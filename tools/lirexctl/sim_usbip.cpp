/*
 * Attaches virtual modules to the kernel as USB devices, waits for their device nodes to appear,
 * prints the nodes as text or JSON, and keeps the modules attached until an interrupt or the time
 * limit. The nodes are found in sysfs by product id and serial number, so module_serial has to
 * give the serials that the attached devices report. Settings are restored before the attach and
 * saved after the detach. A failed attach leaves by exception and so skips the save.
 */
#include "sim_usbip.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "lirex/lirex_sim.h"
#include "output.h"
#include "tool_error.h"
#include "usb_device_nodes.h"
#include "virtual_state.h"

namespace lirexctl {

namespace {

// The serial number of virtual module k.
std::string module_serial(uint32_t k)
{
    // Module 1 gives "LXV-0001". Four digits are a minimum, not a limit: ten digits, the longest
    // uint32_t, still fit, as 4 + 10 characters and the terminator take 15 of the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "LXV-%04u", static_cast<unsigned>(k));
    return text;
}

// Pairs a USB product id with its label and with the lookup that turns the device's sysfs folder
// into a node. The lookup answers with an empty string while there is no node.
struct Face {
    const char* label;
    const char* product;
    std::string (*node)(const std::string& device_folder);  // the node to show
};

}  // namespace

int run_sim_usbip(const Invocation& inv, double seconds)
{
    // Comes before the options are parsed, so without root the answer is kExitNoDevice even when
    // --modules is out of range.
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
    // Set up before the attach, so that a Ctrl-C from then on ends the loops below and still
    // reaches the detach and the save.
    catch_interrupts();
    // The saved settings are module 1's; the others start at their
    // power-on defaults.
    VirtualState state;
    state.restore();
    const int32_t rc = LirexSim_UsbIpAttachModules(modules, faces);
    if (rc != 0) {
        // Both start zeroed, so that why is a valid, empty string even if the status call writes
        // nothing.
        int32_t ports[3] = {};
        char why[256] = {};
        LirexSim_UsbIpStatus(ports, why, sizeof why);
        if (rc == LIREX_RC_NOT_CONNECTED)
            throw ToolError(kExitNoDevice, why);
        throw ToolError(kExitModuleError, std::string("cannot attach the virtual module: ") + why);
    }
    const Face list[] = {{"control (bulk)", "0003", usbfs_node},
                         {"control (HID)", "0004", hidraw_node},
                         {"video bridge", "00c3", video_capture_node}};
    // The kernel enumerates each device within a second and binds its
    // drivers shortly after.
    std::vector<std::vector<std::string>> shown(modules, std::vector<std::string>(3));
    // One limit shared by all modules. Running past it is not an error: the faces without a node
    // are reported as such and the modules stay attached.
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
                // Looked up again on every pass, even if found before, so what is printed is the
                // state of the latest successful folder lookup. Modules count from 1 and rows from
                // 0, hence k - 1.
                node = list[i].node(folder);
                if (node.empty())
                    all = false;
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
    // Zero or a negative time means no limit. The hour is only the length of one sleep, repeated
    // until the interrupt comes.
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
