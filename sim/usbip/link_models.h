#pragma once

#include <memory>
#include <string>

#include "sim/usbip/usbip_server.h"

namespace lirex::sim {
class VirtualModule;
}

namespace lirex::sim::usbip {

// A module's two control faces as USB devices, each with its own session
// of that module and its serial number: the bulk face (vendor interface,
// bulk OUT 0x01 and IN 0x81) and the HID face (64-byte reports without ids
// on interrupt endpoints).
std::unique_ptr<DeviceModel> make_bulk_link_model(VirtualModule& module);
std::unique_ptr<DeviceModel> make_hid_link_model(VirtualModule& module);

// Product ids of the faces; the vendor id is the module's.
inline constexpr uint16_t kBulkProduct = 0x0003;
inline constexpr uint16_t kHidProduct = 0x0004;
inline constexpr uint16_t kVideoProduct = 0x00C3;

}  // namespace lirex::sim::usbip
