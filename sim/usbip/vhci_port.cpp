/*
 * Attaches a simulated USB device to the kernel's virtual host controller by writing to its sysfs
 * files. attach picks a free port from the status table, creates a socket pair and passes one end
 * to the kernel by descriptor number. The other end goes to the caller's server, and the VhciPort
 * keeps the port number for detach.
 */
#include "sim/usbip/vhci_port.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lirex/lirex.h"

namespace lirex::sim::usbip {

namespace {

constexpr int kHighSpeed = 3;  // USB_SPEED_HIGH

// The text goes out in one write, and a short write counts as failure, reported as EIO. errno is
// saved before close can overwrite it.
bool write_file(const std::string& path, const std::string& text, std::string* why)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        *why = path + ": " + std::strerror(n < 0 ? error : EIO);
        return false;
    }
    return true;
}

// The first free high-speed port in the controller's status table
// ("hs  0000 004 ..." : hub, port, state; state 4 is free).
int free_port(std::string* why)
{
    std::ifstream status(std::string(kVhciFolder) + "/status");
    if (!status) {
        *why = "vhci_hcd is not loaded (modprobe vhci-hcd)";
        return -1;
    }
    std::string line;
    std::getline(status, line);  // header
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string hub;
        int port = -1;
        int state = -1;
        // Decimal extraction drops leading zeros, so "hs 0000 004" gives port 0 and state 4.
        fields >> hub >> port >> state;
        if (hub == "hs" && state == 4) {
            return port;
        }
    }
    *why = "every high-speed port of vhci_hcd is in use";
    return -1;
}

}  // namespace

int32_t VhciPort::attach(uint32_t devid, VhciPort* port, UniqueFd* server, std::string* why)
{
    if (::access(kVhciFolder, F_OK) != 0) {
        *why = "vhci_hcd is not loaded (modprobe vhci-hcd)";
        return LIREX_RC_NOT_CONNECTED;
    }
    const int number = free_port(why);
    if (number < 0) {
        return LIREX_RC_FAILURE;
    }
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        *why = std::string("socketpair: ") + std::strerror(errno);
        return LIREX_RC_FAILURE;
    }
    UniqueFd kernel_end(pair[0]);
    UniqueFd server_end(pair[1]);
    char line[64];
    // Port 0, descriptor 7 and devid 65537 give "0 7 65537 3".
    std::snprintf(line, sizeof line, "%d %d %u %d", number, kernel_end.get(), devid, kHighSpeed);
    if (!write_file(std::string(kVhciFolder) + "/attach", line, why)) {
        return LIREX_RC_FAILURE;
    }
    // The old attachment is dropped only after the new one succeeded, so a failed attach leaves
    // *port as it was.
    port->detach();
    port->port_ = number;
    port->kernel_end_ = std::move(kernel_end);
    *server = std::move(server_end);
    return LIREX_RC_SUCCESS;
}

VhciPort::~VhciPort() { detach(); }

VhciPort::VhciPort(VhciPort&& other) noexcept
    : port_(std::exchange(other.port_, -1)), kernel_end_(std::move(other.kernel_end_))
{
}

VhciPort& VhciPort::operator=(VhciPort&& other) noexcept
{
    if (this != &other) {
        // Releases the port held so far; otherwise its number would be overwritten and the device
        // would stay attached.
        detach();
        port_ = std::exchange(other.port_, -1);
        kernel_end_ = std::move(other.kernel_end_);
    }
    return *this;
}

void VhciPort::detach()
{
    // A default-constructed, moved-from or already detached object has port -1 and writes nothing.
    if (port_ < 0) {
        return;
    }
    std::string ignored;
    write_file(std::string(kVhciFolder) + "/detach", std::to_string(port_), &ignored);
    port_ = -1;
    kernel_end_ = UniqueFd();
}

}  // namespace lirex::sim::usbip
