#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lirex::sim {
class VirtualModule;
}

namespace lirex::sim::usbip {

// The modules' faces attached to this machine's kernel as USB devices (the
// LirexSim_UsbIp* exports): which are attached, on which vhci ports, and
// why the last attach failed, a module each. Thread-safe.

// Attaches the faces of modules 1..count (each with its own serial number);
// -9 while any module's faces are attached. On failure nothing stays
// attached.
int32_t attach_modules(uint32_t count, uint32_t faces);
// One module's faces; -9 while that module's are attached.
int32_t attach_module(VirtualModule& module, uint32_t faces);
// Unplugs every attached face, or one module's.
int32_t detach_all();
int32_t detach_module(VirtualModule& module);
// Ports of the module's bulk, HID and video devices (-1 for a face not
// attached or whose server has ended), and the last failure's reason.
int32_t module_status(VirtualModule& module, int32_t ports[3], std::string* why);

}  // namespace lirex::sim::usbip
