#pragma once

#include <string>
#include <vector>

namespace lirex::ports {

// The module's control faces present on USB, found without opening a link:
// what is needed to tell modules apart and to pick one by serial number.
struct UsbFace {
    enum class Kind { Bulk, Hid };
    Kind kind = Kind::Bulk;
    std::string serial;         // the serial number string; empty when none
    std::string usb_port_path;  // "<bus>-<port>[.<port>...]"; empty when unknown
    std::string manufacturer;   // bulk face only
    std::string product;        // bulk face only
};

// Bulk faces through the current USB backend, HID faces through the current
// HID backend. A bulk device whose strings cannot be read is still listed,
// with empty strings.
std::vector<UsbFace> list_usb_faces();

// "<bus>-<port>.<port>..." as sysfs names a USB device; empty for bus 0 or
// no port numbers.
std::string usb_port_path(unsigned bus, const unsigned char* ports, int count);

}  // namespace lirex::ports
