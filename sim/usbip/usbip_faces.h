#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lirex::sim::usbip {

// The module's faces attached to this machine's kernel as USB devices (the
// LirexSim_UsbIp* exports): which are attached, on which vhci ports, and
// why the last attach failed. Thread-safe.
int32_t attach_faces(uint32_t faces);
int32_t detach_faces();
// Ports of the bulk, HID and video devices (-1 for a face not attached or
// whose server has ended), and the last failure's reason.
int32_t face_status(int32_t ports[3], std::string* why);

}  // namespace lirex::sim::usbip
