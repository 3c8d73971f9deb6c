/*
 * Reaches Bluetooth through BlueZ: it picks the local adapter, makes it visible, searches for
 * devices, asks a peer over SDP which RFCOMM channel it serves, and connects a socket to that
 * channel. The backend object holds no state, so adapter ids, sockets and channel numbers travel
 * through the caller from one call to the next. Callers get the backend through a process-wide
 * switch, which yields this one unless another has been selected.
 */
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/backend_switch.h"
#include "platform/bt_backend.h"

namespace lirex::platform {
namespace {

constexpr uint16_t kRfcommUuid = RFCOMM_UUID;  // 0x0003
constexpr int kInquiryLength = 10;             // units of 1.28 s
constexpr int kMaxInquiryReplies = 255;

class BluezBackend final : public BtBackend {
public:
    bool find_radio(BtRadio* radio) override
    {
        // With a null address, hci_get_route picks an adapter that is up; a negative result means
        // there is none.
        const int devId = hci_get_route(nullptr);
        if (devId < 0) {
            return false;
        }
        hci_dev_info info{};
        if (hci_devinfo(devId, &info) < 0) {
            return false;
        }
        radio->devId = devId;
        // Inquiry scan is the mode in which an adapter answers searches, so this bit alone decides
        // discoverability.
        radio->discoverable = hci_test_bit(HCI_ISCAN, &info.flags) != 0;
        return true;
    }

    bool enable_discovery(int devId) override
    {
        LinkFd control(::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI));
        if (!control) {
            return false;
        }
        hci_dev_req request{};
        request.dev_id = static_cast<uint16_t>(devId);
        // HCISETSCAN replaces the whole scan mode, so both bits are set: with inquiry scan alone,
        // peers could find the adapter but not connect to it.
        request.dev_opt = SCAN_PAGE | SCAN_INQUIRY;
        return ::ioctl(control.get(), HCISETSCAN, reinterpret_cast<unsigned long>(&request)) == 0;
    }

    LinkFd open_rfcomm_socket() override
    {
        return LinkFd(::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM));
    }

    // Returns the first usable channel among the peer's RFCOMM records, or 0 when the session, the
    // search or every record fails to give one. Records with ports 0, 3 and 5 yield 3, because the
    // loop stops once channel is nonzero.
    uint8_t find_rfcomm_channel(const bdaddr_t& peer) override
    {
        bdaddr_t any{};
        bdaddr_t target = peer;
        sdp_session_t* session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
        if (session == nullptr) {
            return 0;
        }
        uuid_t uuid;
        sdp_uuid16_create(&uuid, kRfcommUuid);
        // An SDP attribute range packs the first id in the high 16 bits and the last in the low
        // 16, so this requests 0x0000 to 0xffff, every attribute.
        uint32_t range = 0x0000ffff;
        sdp_list_t* search = sdp_list_append(nullptr, &uuid);
        sdp_list_t* attributes = sdp_list_append(nullptr, &range);
        sdp_list_t* records = nullptr;
        uint8_t channel = 0;
        if (search != nullptr && attributes != nullptr &&
            sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attributes,
                                        &records) == 0) {
            for (sdp_list_t* r = records; r != nullptr && channel == 0; r = r->next) {
                auto* record = static_cast<sdp_record_t*>(r->data);
                sdp_list_t* protocols = nullptr;
                if (sdp_get_access_protos(record, &protocols) == 0) {
                    const int port = sdp_get_proto_port(protocols, RFCOMM_UUID);
                    // RFCOMM server channels run from 1 to 30; anything else leaves channel at 0
                    // and the search goes on.
                    if (port > 0 && port <= 30) {
                        channel = static_cast<uint8_t>(port);
                    }
                    // The result is a list of lists, so the inner lists are freed before the outer
                    // one.
                    for (sdp_list_t* p = protocols; p != nullptr; p = p->next) {
                        sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
                    }
                    sdp_list_free(protocols, nullptr);
                }
            }
            sdp_list_free(records, reinterpret_cast<sdp_free_func_t>(sdp_record_free));
        }
        sdp_list_free(search, nullptr);
        sdp_list_free(attributes, nullptr);
        sdp_close(session);
        return channel;
    }

    // Returns 0 or the errno of the failed connect. The socket stays the caller's in both cases.
    int connect_rfcomm(int socket, const bdaddr_t& peer, uint8_t channel) override
    {
        sockaddr_rc address{};
        address.rc_family = AF_BLUETOOTH;
        address.rc_bdaddr = peer;
        address.rc_channel = channel;
        if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return 0;
        }
        return errno;
    }

    // Blocks for the inquiry, up to 10 × 1.28 = 12.8 s, plus up to 2 s for each device's name.
    // True with an empty list means that nothing answered.
    bool discover_peers(std::vector<BtPeer>* peers) override
    {
        peers->clear();
        const int devId = hci_get_route(nullptr);
        if (devId < 0) {
            return false;
        }
        LinkFd device(hci_open_dev(devId));
        if (!device) {
            return false;
        }
        inquiry_info* found = nullptr;
        // The flush drops cached results, so devices seen in an earlier inquiry aren't reported
        // again unless they answer now.
        const int count = hci_inquiry(devId, kInquiryLength, kMaxInquiryReplies, nullptr, &found,
                                      IREQ_CACHE_FLUSH);
        if (count < 0) {
            return false;
        }
        std::unique_ptr<inquiry_info, decltype(&std::free)> owned(found, &std::free);
        for (int i = 0; i < count; ++i) {
            BtPeer peer;
            peer.address = found[i].bdaddr;
            char name[248] = {};
            // A failed name request still keeps the peer, with its name left empty.
            if (hci_read_remote_name(device.get(), &found[i].bdaddr, sizeof name, name, 2000) == 0) {
                peer.name = name;
            }
            peers->push_back(std::move(peer));
        }
        return true;
    }
};

BackendSwitch<BtBackend> g_switch;

}  // namespace

BtBackend& bluez_bt_backend()
{
    static BluezBackend backend;
    return backend;
}

BtBackend& current_bt_backend() { return g_switch.current(bluez_bt_backend()); }

// Null goes back to BlueZ. References already obtained keep pointing at the earlier backend.
void select_bt_backend(BtBackend* backend) { g_switch.select(backend); }

}  // namespace lirex::platform
