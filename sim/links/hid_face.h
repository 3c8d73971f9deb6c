#pragma once

#include "platform/hid_backend.h"

namespace lirex::sim {

// The virtual module's HID face, answering the HID port's calls: one
// interface (vendor KREL_USB_VID, product 0x0004, 64-byte reports without
// report ids) unless the no-HID-face fault is set. Each open interface
// carries its own module session: the data bytes of every output report
// are fed to it, and its replies come back cut into 64-byte input reports,
// the last one filled with zeros. When the link-loss fault fires the
// interface behaves as an unplugged device.
platform::HidBackend& hid_face();

}  // namespace lirex::sim
