#pragma once

#include "platform/usb_backend.h"

namespace lirex::sim {

// The virtual module on the USB bus, answering the USB port's libusb calls.
// The bus shows the module's bulk face (product 0x0003: interface 0 with
// bulk IN 0x81 and bulk OUT 0x01) unless the no-bulk-face fault is set, and
// its HID face's device (product 0x0004, interrupt endpoints), which the
// bulk port passes over, unless the no-HID-face fault is set. Every open
// handle carries its own module session: bulk OUT bytes are fed to it, its
// replies wait for the next bulk IN transfer. When the link-loss fault
// fires the handle behaves as an unplugged device.
platform::UsbBackend& usb_bulk_face();

}  // namespace lirex::sim
