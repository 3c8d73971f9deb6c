/*
 * An in-process Bluetooth backend models each connection as a local stream socket pair.
 * open_rfcomm_socket() gives the host one end and files the other under the host's descriptor
 * number; connect_rfcomm() finds it by that number and hands it to a StreamFace that serves it. A
 * connect therefore needs the socket from the latest open. One mutex guards the pending ends, the
 * running links and the discoverable flag.
 */
#include "sim/links/rfcomm_face.h"

#include <sys/socket.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/control/faults.h"
#include "sim/serial/stream_face.h"
#include "sim/serial/unique_fd.h"

namespace lirex::sim {
namespace {

constexpr uint8_t kChannel = 1;

class RfcommFace final : public platform::BtBackend {
public:
    bool find_radio(platform::BtRadio* radio) override
    {
        if (bt_radio_absent()) {
            return false;
        }
        std::lock_guard lock(m_mutex);
        radio->devId = 0;
        radio->discoverable = m_discoverable;
        return true;
    }

    // The argument is ignored: the radio stays discoverable until stop_all() resets it.
    bool enable_discovery(int) override
    {
        std::lock_guard lock(m_mutex);
        m_discoverable = true;
        return true;
    }

    platform::LinkFd open_rfcomm_socket() override
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            return platform::LinkFd();
        }
        std::lock_guard lock(m_mutex);
        // One connection is set up at a time; a socket whose connect never
        // came has been closed by its port.
        m_unconnected.clear();
        // Descriptor numbers are reused after a close, and emplace() keeps an existing entry, so a
        // stale one under the same number would pair the new socket with the wrong end.
        m_unconnected.emplace(fds[0], UniqueFd(fds[1]));
        return platform::LinkFd(fds[0]);
    }

    uint8_t find_rfcomm_channel(const bdaddr_t&) override { return kChannel; }

    // Returns 0 or a positive errno value directly, without setting errno.
    int connect_rfcomm(int socket, const bdaddr_t&, uint8_t channel) override
    {
        std::lock_guard lock(m_mutex);
        auto it = m_unconnected.find(socket);
        if (it == m_unconnected.end()) {
            return EBADF;
        }
        // Taken out before the checks, so a refused attempt closes the module end on return and a
        // second connect on that socket gets EBADF.
        UniqueFd moduleEnd = std::move(it->second);
        m_unconnected.erase(it);
        if (bt_radio_absent()) {
            return EHOSTDOWN;
        }
        if (channel != kChannel) {
            return ECONNREFUSED;
        }
        // Connections whose host has gone are finished with.
        std::erase_if(m_links, [](const auto& link) { return !link->serving(); });
        int32_t rc = 0;
        auto link = StreamFace::start(std::move(moduleEnd), UniqueFd(), &rc);
        if (!link) {
            return ECONNREFUSED;
        }
        m_links.push_back(std::move(link));
        return 0;
    }

    bool discover_peers(std::vector<platform::BtPeer>* peers) override
    {
        peers->clear();
        // The list is already cleared here, so no earlier peers remain when the radio is absent.
        if (bt_radio_absent()) {
            return false;
        }
        platform::BtPeer module;
        str2ba("00:1B:DC:4C:00:01", &module.address);
        module.name = "Lirex module";
        peers->push_back(module);
        return true;
    }

    void stop_all()
    {
        // The links are moved out under the lock and destroyed after it is released, so joining
        // their threads does not block other calls into the face.
        std::vector<std::unique_ptr<StreamFace>> links;
        {
            std::lock_guard lock(m_mutex);
            links.swap(m_links);
            m_unconnected.clear();
            m_discoverable = false;
        }
        links.clear();  // each stops and joins its service thread
    }

private:
    std::mutex m_mutex;
    bool m_discoverable = false;
    std::map<int, UniqueFd> m_unconnected;  // host socket -> module end
    std::vector<std::unique_ptr<StreamFace>> m_links;
};

RfcommFace& face()
{
    // Never destroyed, like the USB bulk face.
    static RfcommFace& instance = *new RfcommFace();
    return instance;
}

}  // namespace

platform::BtBackend& rfcomm_face() { return face(); }

void stop_rfcomm_links() { face().stop_all(); }

}  // namespace lirex::sim
