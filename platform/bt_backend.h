#pragma once

#include "platform/internal_export.h"

#include <bluetooth/bluetooth.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/link_fd.h"

namespace lirex::platform {

struct BtRadio {
    int devId = -1;
    bool discoverable = false;
};

struct BtPeer {
    bdaddr_t address{};
    std::string name;
};

// The Bluetooth calls the Bluetooth port makes. The stream it connects is
// an ordinary socket descriptor: the port receives, sends, sets its
// receive time-out and shuts it down with the usual socket calls.
class BtBackend {
public:
    virtual ~BtBackend() = default;

    // The local radio, if there is one, with its discoverability.
    virtual bool find_radio(BtRadio* radio) = 0;
    // Asks the radio to be discoverable; false when refused.
    virtual bool enable_discovery(int devId) = 0;
    // A new RFCOMM stream socket, close-on-exec; invalid with errno set.
    virtual LinkFd open_rfcomm_socket() = 0;
    // The RFCOMM channel of the peer's service record with UUID 0x0003;
    // 0 when the search finds none.
    virtual uint8_t find_rfcomm_channel(const bdaddr_t& peer) = 0;
    // 0, or the errno of the failed connect.
    virtual int connect_rfcomm(int socket, const bdaddr_t& peer, uint8_t channel) = 0;
    // Devices in range; false when no inquiry can be made.
    virtual bool discover_peers(std::vector<BtPeer>* peers) = 0;

protected:
    BtBackend() = default;
    BtBackend(const BtBackend&) = delete;
    BtBackend& operator=(const BtBackend&) = delete;
};

// The backend new Bluetooth ports use; see select_usb_backend for the rules.
BtBackend& current_bt_backend();
LIREX_PLATFORM_EXPORT void select_bt_backend(BtBackend* backend);
// The real backend on BlueZ.
BtBackend& bluez_bt_backend();

}  // namespace lirex::platform
