/*
 * Carries LRCP bytes over a connected IPv4 UDP socket. OpenPort builds and configures the socket
 * in a local owner and moves it into m_Socket only after each step has succeeded, so the other
 * methods take a filled m_Socket to mean an open port. WritePort cuts its data into datagrams, and
 * ReadPort hands back one datagram at a time. CancelRead marks the port cancelled and shuts the
 * socket down without closing it; reading works again only after ClosePort and a new OpenPort.
 */
#include "ports/CUdpPort.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/trace.h"
#include "ports/lrcp_wire.h"
#include "platform/time_limits.h"

namespace {

// getaddrinfo allocates a linked list that freeaddrinfo must release as a whole; as a unique_ptr
// deleter this covers each return after a successful lookup.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Splits milliseconds into whole seconds and leftover microseconds: 1500 gives 1 s and 500000 us.
// As a socket time-out, a zero value means waiting without limit.
timeval ToTimeval(int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

}  // namespace

CUdpPort::CUdpPort()
{
    TraceHook("%s\n", "CUdpPort::CUdpPort");
}

CUdpPort::~CUdpPort()
{
    TraceHook("%s\n", "CUdpPort::~CUdpPort");
    if (m_Socket) {
        ClosePort();
    }
}

int32_t CUdpPort::OpenPort(const char* host)
{
    if (m_Socket) {
        TraceHook("eALREADY_OPENED %s\n", "CUdpPort::OpenPort");
        return LIREX_RC_ALREADY_OPEN;
    }
    if (host == nullptr) {
        TraceHook("eINVALID_ARG %s\n", "CUdpPort::OpenPort");
        return LIREX_RC_INVALID_ARG;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    const int gai = getaddrinfo(host, kServicePort, &hints, &found);
    if (gai != 0) {
        TraceHook("getaddrinfo failed<%d>\n", gai);
        return LIREX_RC_FAILURE;
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);

    // The first address of the list is the one used; later entries are not tried.
    lirex::platform::LinkFd sock(
        ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol));
    if (!sock) {
        TraceHook("<ERROR> %s : socket() failed: %d\n", "CUdpPort::OpenPort", errno);
        return LIREX_RC_FAILURE;
    }
    TraceHook("<INFO> %s :socket opened<%08x>\n", "CUdpPort::OpenPort", sock.get());

    const timeval timeout = ToTimeval(lirex::limits::time_limits().udp_ms.load());
    const int bufferBytes = static_cast<int>(lrcp::kMaxPacketBytes);
    struct Option {
        int name;
        const void* value;
        socklen_t size;
        const char* message;
    };
    const Option options[] = {
        {SO_RCVTIMEO, &timeout, sizeof timeout, "<ERROR> %s : setsockopt(SO_RCVTIMEO) failed: %d\n"},
        {SO_SNDTIMEO, &timeout, sizeof timeout, "<ERROR> %s : setsockopt(SO_SNDTIMEO) failed: %d\n"},
        {SO_RCVBUF, &bufferBytes, sizeof bufferBytes, "<ERROR> %s : setsockopt(SO_RCVBUF) failed: %d\n"},
        {SO_SNDBUF, &bufferBytes, sizeof bufferBytes, "<ERROR> %s : setsockopt(SO_SNDBUF) failed: %d\n"},
    };
    for (const Option& option : options) {
        if (::setsockopt(sock.get(), SOL_SOCKET, option.name, option.value, option.size) != 0) {
            TraceHook(option.message, "CUdpPort::OpenPort", errno);
            return LIREX_RC_FAILURE;
        }
    }
    // Socket debugging needs CAP_NET_ADMIN on Linux and changes nothing a
    // peer sees: a refusal for want of privilege does not stop the open.
    const int debugOn = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_DEBUG, &debugOn, sizeof debugOn) != 0 &&
        errno != EACCES && errno != EPERM) {
        TraceHook("<ERROR> %s : setsockopt(SO_DEBUG) failed: %d\n", "CUdpPort::OpenPort", errno);
        return LIREX_RC_FAILURE;
    }

    // Connecting a UDP socket sends nothing. It fixes the peer, so send and recv need no address
    // and datagrams from other senders are not delivered. Success does not show that a module is
    // listening.
    if (::connect(sock.get(), list->ai_addr, list->ai_addrlen) != 0) {
        // Saved first, because closing the socket may change errno before it is logged.
        const int error = errno;
        sock.reset();
        TraceHook("<ERROR> %s : connect() failed: %d\n", "CUdpPort::OpenPort", error);
        return LIREX_RC_FAILURE;
    }
    m_Socket = std::move(sock);
    // Clears a cancel left from an earlier session; otherwise ReadPort would refuse every call on
    // the new socket.
    m_bCancelled = false;
    TraceHook("<INFO> %s :UDP port open success.\n", "CUdpPort::OpenPort");
    return LIREX_RC_SUCCESS;
}

int32_t CUdpPort::WritePort(const uint8_t* data, uint32_t length)
{
    if (data == nullptr) {
        TraceHook("send: Invalid argument\n");
        return LIREX_RC_INVALID_ARG;
    }
    if (length == 0) {
        return LIREX_RC_SUCCESS;
    }
    if (!m_Socket) {
        return LIREX_RC_NOT_CONNECTED;
    }
    // 70000 bytes go out as datagrams of 65507 and 4493 bytes. A failure part-way returns at once,
    // with the earlier datagrams already sent.
    for (uint32_t sent = 0; sent < length;) {
        const uint32_t chunk = std::min(length - sent, kDatagramLimit);
        const ssize_t n = ::send(m_Socket.get(), data + sent, chunk, MSG_NOSIGNAL);
        // An interrupted send has sent nothing, so the same chunk is tried again with `sent`
        // unchanged.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(chunk)) {
            TraceHook("<ERROR>:%s : send() rc =  %d, detail = %d\n", "CUdpPort::WritePort", -1,
                      n < 0 ? errno : 0);
            return LIREX_RC_FAILURE;
        }
        sent += chunk;
    }
    return LIREX_RC_SUCCESS;
}

int32_t CUdpPort::ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size)
{
    if (buffer == nullptr || length == nullptr || size == nullptr) {
        TraceHook("<ERROR> %s: Invalid argument\n", "CUdpPort::ReadPort");
        return LIREX_RC_INVALID_ARG;
    }
    *length = 0;
    if (!m_Socket || m_bCancelled.load()) {
        return LIREX_RC_NOT_CONNECTED;
    }
    ssize_t n = 0;
    do {
        // Waits no longer than the receive time-out set in OpenPort; its expiry arrives as n < 0
        // and is returned as LIREX_RC_FAILURE. A datagram longer than *size loses its tail, so the
        // buffer must fit the largest one expected.
        n = ::recv(m_Socket.get(), buffer, *size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        TraceHook("<ERROR>:%s : recv() rc =  %d, detail = %d\n", "CUdpPort::ReadPort", -1, errno);
        return LIREX_RC_FAILURE;
    }
    if (n == 0) {
        // An empty datagram, or the socket was shut down by CancelRead.
        return LIREX_RC_NOT_CONNECTED;
    }
    *length = static_cast<int32_t>(n);
    return LIREX_RC_SUCCESS;
}

void CUdpPort::CancelRead()
{
    TraceHook("%s\n", "CUdpPort::CancelRead");
    // Set before the shutdown, so a reader that is woken by it and calls ReadPort again is turned
    // away.
    m_bCancelled = true;
    if (m_Socket) {
        (void)::shutdown(m_Socket.get(), SHUT_RDWR);
    }
}

int32_t CUdpPort::ClosePort()
{
    if (!m_Socket) {
        return LIREX_RC_SUCCESS;
    }
    int32_t rc = 0;
    // A socket already shut down by CancelRead may answer ENOTCONN.
    if (::shutdown(m_Socket.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
        TraceHook("<ERROR> %s : shutdown() failed: %d\n", "CUdpPort::ClosePort", errno);
        rc = LIREX_RC_FAILURE;
    }
    // release() empties m_Socket before close reports its result. The port therefore counts as
    // closed even if close fails, and a second ClosePort returns success without touching the old
    // descriptor number.
    if (::close(m_Socket.release()) != 0) {
        TraceHook("<ERROR> %s : closesocket() failed: %d\n", "CUdpPort::ClosePort", errno);
        rc = LIREX_RC_FAILURE;
    }
    return rc;
}
