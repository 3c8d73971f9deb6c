#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lirex::guest {

// Reads usbmon's text interface (debugfs, all buses): every URB the host
// controllers submit and complete, one line each. Events are kept from the
// moment the tap opens, so open it before the action to be observed.
class UsbmonTap {
public:
    // Throws std::runtime_error when usbmon is not loaded or debugfs is
    // not mounted.
    UsbmonTap();
    ~UsbmonTap();
    UsbmonTap(const UsbmonTap&) = delete;
    UsbmonTap& operator=(const UsbmonTap&) = delete;

    // Collects lines until none arrived for `quiet`.
    std::vector<std::string> drain(std::chrono::milliseconds quiet);

    // Control OUT setups as "bmRequestType bRequest wValue wIndex wLength
    // [data words]", e.g. "21 22 0003 0000 0000" for a CDC line-state
    // request with DTR and RTS set.
    static std::vector<std::string> controlSetups(const std::vector<std::string>& lines);

private:
    int m_fd = -1;
    std::string m_partial;
};

}  // namespace lirex::guest
