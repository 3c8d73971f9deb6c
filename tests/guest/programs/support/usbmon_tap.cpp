/*
 * Captures USB traffic as text from usbmon and picks the host's outgoing control requests out of
 * it. A tap sees events only from its construction on, so it must exist before the traffic of
 * interest. drain() then collects whole lines, which controlSetups() reduces to strings a test can
 * compare.
 */
#include "support/usbmon_tap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace lirex::guest {

UsbmonTap::UsbmonTap() {
    // Bus 0 stands for all buses, so the gadget's bus number need not be known.
    const char* path = "/sys/kernel/debug/usb/usbmon/0u";
    m_fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) throw std::runtime_error(std::string("open ") + path + ": " + std::strerror(errno));
}

UsbmonTap::~UsbmonTap() {
    if (m_fd >= 0) ::close(m_fd);
}

std::vector<std::string> UsbmonTap::drain(std::chrono::milliseconds quiet) {
    // usbmon's text files have no poll(): poll() reports them always
    // readable, so wait by reading non-blocking until the bus is quiet.
    std::vector<std::string> lines;
    char buffer[4096];
    auto lastEvent = std::chrono::steady_clock::now();
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n > 0) {
            lastEvent = std::chrono::steady_clock::now();
            // A read may end in the middle of a line; the tail stays in m_partial for the next
            // read or the next drain().
            m_partial.append(buffer, static_cast<size_t>(n));
            for (size_t nl; (nl = m_partial.find('\n')) != std::string::npos;) {
                lines.push_back(m_partial.substr(0, nl));
                m_partial.erase(0, nl + 1);
            }
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        // Quiet is counted from the last data: with 300 ms and a last event at 120 ms, this
        // returns at about 420 ms.
        if (std::chrono::steady_clock::now() - lastEvent >= quiet) break;
        ::usleep(10000);
    }
    return lines;
}

std::vector<std::string> UsbmonTap::controlSetups(const std::vector<std::string>& lines) {
    // "<urb> <time> S Co:<bus>:<dev>:0 s 21 22 0003 0000 0000 0"
    // "<urb> <time> S Co:<bus>:<dev>:0 s 21 20 0000 0000 0007 7 = 00c20100 000008"
    std::vector<std::string> setups;
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string urb, time, event, address, tag;
        if (!(in >> urb >> time >> event >> address >> tag)) continue;
        // Only submissions count; the completion of the same URB would list the request twice.
        if (event != "S" || address.rfind("Co:", 0) != 0 || tag != "s") continue;
        std::string type, request, value, index, length, dataLength, word;
        in >> type >> request >> value >> index >> length >> dataLength;
        std::string setup = type + " " + request + " " + value + " " + index + " " + length;
        // The data length is left out and the data words are appended, so the second sample gives
        // "21 20 0000 0000 0007 00c20100 000008".
        if (in >> word && word == "=") {
            while (in >> word) setup += " " + word;
        }
        setups.push_back(setup);
    }
    return setups;
}

}  // namespace lirex::guest
