#pragma once

// A Bluetooth radio in memory behind the BtBackend seam. The RFCOMM socket
// is one end of a real stream socketpair; the test holds the other end as
// the module.

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "platform/bt_backend.h"
#include "platform/link_fd.h"

namespace lirex::test {

class FakeBtBackend final : public platform::BtBackend {
public:
    bool radio = true;
    bool discoverable = true;
    bool discoveryAllowed = false;
    uint8_t channel = 5;  // from the service search; 0 = none found
    int connectError = 0;
    std::vector<platform::BtPeer> peers;

    bool discoveryAsked = false;
    uint8_t connectedChannel = 0;
    bdaddr_t connectedAddress{};
    platform::LinkFd module;  // the module's end of the stream

    bool find_radio(platform::BtRadio* r) override
    {
        if (!radio) {
            return false;
        }
        r->devId = 0;
        r->discoverable = discoverable;
        return true;
    }
    bool enable_discovery(int) override
    {
        discoveryAsked = true;
        return discoveryAllowed;
    }
    platform::LinkFd open_rfcomm_socket() override
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return platform::LinkFd();
        }
        module.reset(fds[1]);
        return platform::LinkFd(fds[0]);
    }
    uint8_t find_rfcomm_channel(const bdaddr_t&) override { return channel; }
    int connect_rfcomm(int, const bdaddr_t& peer, uint8_t c) override
    {
        if (connectError != 0) {
            return connectError;
        }
        connectedAddress = peer;
        connectedChannel = c;
        return 0;
    }
    bool discover_peers(std::vector<platform::BtPeer>* out) override
    {
        *out = peers;
        return true;
    }
};

}  // namespace lirex::test
