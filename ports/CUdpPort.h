#pragma once

#include <atomic>
#include <cstdint>

#include "platform/link_fd.h"
#include "ports/CPort.h"

// UDP link to the module's service (port 38507). ReadPort returns one
// datagram per call, unframed; the LRCP parser joins the pieces. WritePort
// splits a packet into datagrams of at most kDatagramLimit bytes.
//
// Threading: one reader in ReadPort, one writer in WritePort; CancelRead
// from any thread shuts the socket down, so a blocked receive ends at once
// with -10. The socket itself is closed only by ClosePort, after the reader
// has stopped, so no thread is left using a descriptor that was reused.
class CUdpPort final : public CPort {
public:
    // The largest UDP payload over IPv4 (65,535 - 8 - 20).
    static constexpr uint32_t kDatagramLimit = 65507;
    static constexpr const char* kServicePort = "38507";

    CUdpPort();
    ~CUdpPort() override;

    using CPort::OpenPort;
    int32_t OpenPort(const char* host) override;
    int32_t ClosePort() override;
    int32_t ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size) override;
    int32_t WritePort(const uint8_t* data, uint32_t length) override;
    void CancelRead() override;

private:
    lirex::platform::LinkFd m_Socket;
    std::atomic<bool> m_bCancelled{false};
};
