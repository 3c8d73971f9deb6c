/*
 * Finds a module's video node by trying the binding's rules in a fixed order over one shared scan,
 * which returns the lowest index that fits. Under each rule the display name must hold the needle,
 * so a matching serial number or port path alone is not enough.
 */
#include "toflib/bridge_binding.h"

namespace krel::toflib {

int find_bridge(const std::vector<lirex::platform::VideoDeviceInfo>& devices, const std::string& needle,
                const BridgeBinding& binding)
{
    const auto first = [&](auto&& matches) {
        for (size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].display_name.find(needle) != std::string::npos && matches(devices[i])) {
                return static_cast<int>(i);
            }
        }
        return -1;
    };
    const auto any = [](const auto&) { return true; };
    if (binding.empty()) {
        return first(any);
    }
    if (!binding.usb_serial.empty()) {
        if (const int i = first([&](const auto& d) { return d.usb_serial == binding.usb_serial; }); i >= 0) {
            return i;
        }
    }
    // Reached when the serial number is unset or matched no node. Returning here means that a port
    // path in the same binding is not looked at.
    if (binding.first_when_unmatched) {
        return first(any);
    }
    // A node that carries another module's serial number is never taken by
    // its port path.
    if (!binding.usb_port_path.empty()) {
        return first([&](const auto& d) { return d.usb_serial.empty() && d.usb_port_path == binding.usb_port_path; });
    }
    return -1;
}

}  // namespace krel::toflib
