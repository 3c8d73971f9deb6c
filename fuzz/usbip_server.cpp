// The virtual module's USB/IP server, on the bytes the kernel's vhci_hcd
// sends it: submit and unlink headers, OUT data and isochronous packet
// descriptors, into the bulk, HID and video device models (and through the
// control faces into the virtual module's command processor). The first
// input byte picks the device; the rest is the stream from the host.
//
// Checks: no memory fault or leak; once the host hangs up, the server ends
// and closes its side within the bound, whatever it was sent.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "fuzz_target.h"
#include "sim/usbip/link_models.h"
#include "sim/usbip/usbip_server.h"
#include "sim/control/virtual_module.h"
#include "sim/usbip/uvc_model.h"

namespace usbip = lirex::sim::usbip;

namespace {

constexpr int kEndLimitMs = 5000;

std::unique_ptr<usbip::DeviceModel> model_for(uint8_t selector)
{
    switch (selector % 4) {
    case 0: return usbip::make_bulk_link_model(lirex::sim::virtual_module());
    case 1: return usbip::make_hid_link_model(lirex::sim::virtual_module());
    case 2: return usbip::make_uvc_model(usbip::VideoTransfer::Bulk, lirex::sim::virtual_module());
    default: return usbip::make_uvc_model(usbip::VideoTransfer::Isochronous, lirex::sim::virtual_module());
    }
}

}  // namespace

LIREX_FUZZ_TARGET(usbip_server)(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    auto model = model_for(data[0]);
    if (!model) {
        return 0;
    }
    int pair[2];
    LIREX_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    const lirex::sim::UniqueFd host(pair[0]);
    int32_t rc = 0;
    auto server = usbip::UsbIpServer::start(lirex::sim::UniqueFd(pair[1]), std::move(model), &rc);
    LIREX_FUZZ_CHECK(server != nullptr && rc == 0);

    // Send the stream while reading the answers, so that neither side
    // blocks the other on a full socket; then hang up and read to the end.
    const uint8_t* next = data + 1;
    size_t left = size - 1;
    bool open_for_writing = true;
    uint8_t answers[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndLimitMs);
    for (;;) {
        if (open_for_writing && left == 0) {
            ::shutdown(host.get(), SHUT_WR);
            open_for_writing = false;
        }
        pollfd fd{host.get(), static_cast<short>(POLLIN | (open_for_writing ? POLLOUT : 0)), 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        LIREX_FUZZ_CHECK(wait.count() > 0);  // the server never ended
        if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) {
            continue;
        }
        if ((fd.revents & POLLOUT) != 0 && open_for_writing) {
            const ssize_t n = ::send(host.get(), next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                next += n;
                left -= static_cast<size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                left = 0;  // the server hung up first
            }
        }
        if ((fd.revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = ::recv(host.get(), answers, sizeof answers, MSG_DONTWAIT);
            if (n == 0) {
                break;  // the server closed its side
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                break;
            }
        }
    }
    server->stop();
    return 0;
}
