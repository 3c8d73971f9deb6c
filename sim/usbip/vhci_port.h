#pragma once

#include <cstdint>
#include <string>

#include "sim/serial/unique_fd.h"

namespace lirex::sim::usbip {

// One device attached to the kernel's virtual host controller (vhci_hcd)
// through its sysfs files: the kernel holds one end of a socket pair, the
// server the other. Detaching (or closing the server's end) is an unplug.
class VhciPort {
public:
    // Attaches a high-speed device on the first free port; the server's end
    // of the socket is returned through *server. 0, or -10 when vhci_hcd is
    // not loaded, -1 when no port is free or the kernel refused the attach
    // (the reason in *why).
    static int32_t attach(uint32_t devid, VhciPort* port, UniqueFd* server, std::string* why);

    VhciPort() = default;
    ~VhciPort();  // detach()
    VhciPort(VhciPort&& other) noexcept;
    VhciPort& operator=(VhciPort&& other) noexcept;
    VhciPort(const VhciPort&) = delete;
    VhciPort& operator=(const VhciPort&) = delete;

    // Asks the kernel to drop the device; idempotent. A device whose server
    // already hung up is gone by then, and the refusal is ignored.
    void detach();
    int number() const { return port_; }
    bool attached() const { return port_ >= 0; }

private:
    int port_ = -1;
    UniqueFd kernel_end_;  // kept open while attached
};

// The folder of the first virtual host controller.
inline constexpr const char* kVhciFolder = "/sys/devices/platform/vhci_hcd.0";

}  // namespace lirex::sim::usbip
