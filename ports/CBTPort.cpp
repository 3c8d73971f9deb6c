/*
 * Carries packets over an RFCOMM socket that the Bluetooth backend creates and connects. An open
 * looks up the radio first, then makes the socket, converts the address, picks a channel and
 * connects; a failure on the way clears what was set up. Reading and writing share only that
 * socket. Reads are bounded by a receive time-out set once at open, writes by a deadline computed
 * for each call. Both turn errors that end the connection into the not-connected result, which
 * tells the reader to stop, and other errors into a plain failure.
 */
#include "ports/CBTPort.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/trace.h"
#include "platform/time_limits.h"

namespace {

constexpr uint8_t kDefaultChannel = 1;
constexpr size_t kMaxPiece = 0xFFFFF;  // largest piece one receive asks for
constexpr size_t kAddressChars = 17;   // "XX:XX:XX:XX:XX:XX"

// Read afresh at each call, so a changed limit reaches the next write at once, but receives only
// after the next open.
int bluetooth_ms() { return lirex::limits::time_limits().bluetooth_ms.load(); }

// Errors after which the connection cannot carry anything again.
bool link_gone(int error)
{
    // ETIMEDOUT here means the connection itself timed out. An expired SO_RCVTIMEO shows up as
    // EAGAIN instead and leaves the link usable.
    return error == ECONNRESET || error == ECONNABORTED || error == ENOTCONN || error == EPIPE ||
           error == ETIMEDOUT || error == EHOSTDOWN || error == EHOSTUNREACH;
}

// str2ba takes narrow text; anything but ASCII cannot be an address.
bool narrow_address(const wchar_t* wide, char* out, size_t capacity)
{
    size_t i = 0;
    for (; wide[i] != L'\0'; ++i) {
        // One place is kept for the terminator: with a capacity of 18, 17 characters fit and an
        // 18th is refused.
        if (i + 1 >= capacity || wide[i] < 0x20 || wide[i] > 0x7E) {
            return false;
        }
        out[i] = static_cast<char>(wide[i]);
    }
    out[i] = '\0';
    return true;
}

}  // namespace

CBTPort::CBTPort() : CBTPort(lirex::platform::current_bt_backend()) {}

CBTPort::CBTPort(lirex::platform::BtBackend& backend) : m_Backend(backend) {}

CBTPort::~CBTPort()
{
    if (m_bOpen != 0) {
        ClosePort();
    }
}

bool CBTPort::CheckForBTHRadio()
{
    lirex::platform::BtRadio radio;
    if (!m_Backend.find_radio(&radio)) {
        return false;
    }
    // m_Radio changes only when a radio was found; a failed lookup keeps the previous value.
    m_Radio = radio;
    TraceHook("<INFO> %s :Retreiving radio information...[SUCCESS]\n", "CBTPort::CheckForBTHRadio");
    return true;
}

int32_t CBTPort::OpenPort(const wchar_t* address, void* context)
{
    static const char* const kName = "CBTPort::OpenPort";
    if (m_bOpen != 0) {
        return LIREX_RC_ALREADY_OPEN;
    }
    if (address == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    if (!CheckForBTHRadio()) {
        TraceHook("Bluetooth radio not found\n");
        TraceHook("<ERROR> %s :BT radio discovery failed.", kName);
        return LIREX_RC_BT_RADIO_NOT_FOUND;
    }
    TraceHook("Bluetooth radio found\n");
    if (m_Radio.discoverable) {
        TraceHook("Bluetooth radio mode...[DISCOVERABLE]\n");
    } else {
        TraceHook("Bluetooth radio mode is non-discoverable\n");
        // Discoverability helps pairing only; a refusal leaves the open going.
        if (m_Backend.enable_discovery(m_Radio.devId)) {
            TraceHook("Turning bluetooth discovery mode on...[SUCCESS]\n");
        }
    }

    if (SetUpConnection(address) != 0) {
        // The socket has to go, or the next attempt would stop at the already-open check in
        // SetUpConnection.
        m_Socket.reset();
        m_Radio = {};
        TraceHook("<ERROR> %s :Bluetooth port open failed.", kName);
        return LIREX_RC_FAILURE;
    }
    m_bOpen = 1;
    TraceHook("<INFO> %s :Bluetooth port open success.", kName);
    return LIREX_RC_SUCCESS;
}

int32_t CBTPort::SetUpConnection(const wchar_t* address)
{
    static const char* const kName = "CBTPort::SetUpConnection";
    TraceHook("<INFO> %s :Entry", kName);
    if (m_Socket) {
        return LIREX_RC_ALREADY_OPEN;
    }
    m_Socket = m_Backend.open_rfcomm_socket();
    TraceHook("<INFO> %s :client socket created", kName);
    if (!m_Socket) {
        TraceHook("<ERROR> :SOCKET ERROR %d", errno);
        return LIREX_RC_FAILURE;
    }

    char text[kAddressChars + 1];
    // bachk checks the form of the address before str2ba converts it. On failure the socket made
    // above stays set until OpenPort resets it.
    if (!narrow_address(address, text, sizeof text) || bachk(text) < 0 ||
        str2ba(text, &m_RemoteAddr) < 0) {
        TraceHook("<ERROR> :WSAStringToAddress failed");
        return LIREX_RC_FAILURE;
    }

    uint8_t channel = m_Backend.find_rfcomm_channel(m_RemoteAddr);
    // A lookup result of 0 stands for no channel found, and the connection is then tried on the
    // default one.
    if (channel == 0) {
        channel = kDefaultChannel;
    }

    const int limit = bluetooth_ms();
    // The limit is split into whole seconds and microseconds: 3500 ms becomes 3 s and 500000 us.
    timeval timeout{limit / 1000, static_cast<suseconds_t>(limit % 1000) * 1000};
    if (::setsockopt(m_Socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        TraceHook("ERROR, SetSocket option failed with error %d", errno);
    } else {
        TraceHook("SetSocket option success");
    }

    const int error = m_Backend.connect_rfcomm(m_Socket.get(), m_RemoteAddr, channel);
    if (error != 0) {
        TraceHook("<ERROR> :RFCOMM connection failed with error %d", error);
        return LIREX_RC_FAILURE;
    }
    return LIREX_RC_SUCCESS;
}

// Collects exactly count bytes, however the stream splits them. Returns 0 only when all have
// arrived; otherwise result holds the reason the loop ended. The time-out applies to each recv,
// not to the whole piece, so bytes that trickle in can stretch the call beyond one limit.
int32_t CBTPort::readLenSizePkt(uint8_t* destination, size_t count)
{
    static const char* const kName = "CBTPort::readLenSizePkt";
    if (count > kMaxPiece) {
        count = kMaxPiece;
    }
    size_t received = 0;
    ssize_t last = 0;
    int32_t result = 0;
    while (received < count) {
        last = ::recv(m_Socket.get(), destination + received, count - received, 0);
        if (last > 0) {
            received += static_cast<size_t>(last);
            continue;
        }
        // A receive of 0 bytes is the end of the stream. CancelRead causes it too, which is how
        // the reader learns that it should end.
        if (last == 0) {
            TraceHook("<ERROR> %s :Peer connection closed: %d\n", kName, 0);
            result = LIREX_RC_NOT_CONNECTED;
            break;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            // The receive time-out: the caller reads again.
            TraceHook("<INFO> %s : WSAETIMEDOUT: %d\n", kName, error);
            result = LIREX_RC_FAILURE;
        } else {
            TraceHook("<ERROR> %s :Recv error: %d\n", kName, error);
            // A reset or aborted connection fails every retry at once.
            result = link_gone(error) ? LIREX_RC_NOT_CONNECTED : -1;
        }
        break;
    }
    if (received == count) {
        TraceHook("<INFO> %s : BT read %d bytes.\n", kName, static_cast<int>(received));
        return LIREX_RC_SUCCESS;
    }
    TraceHook("INFO: Rx bytes = %d , Data count = %d, inputReport.len = %d\n",
              static_cast<int>(last), static_cast<int>(received), static_cast<int>(count));
    return result;
}

int32_t CBTPort::ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size)
{
    if (!m_Socket) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (buffer == nullptr || length == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *length = 0;
    int32_t rc = readLenSizePkt(buffer, 5);
    if (rc != 0) {
        return rc;
    }
    size_t header = 5;
    // The low four bits of byte 3 are the high part of the length. With bytes 0x21 and 0x10 this
    // gives 1 * 256 + 16 = 272; the 2 in the upper half selects the long header, and a sixth byte
    // of 2 adds 8192, making 8464.
    size_t payload = static_cast<size_t>(buffer[3] & 0x0F) * 256 + buffer[4];
    // Protocol id 2 carries length bits 12-19 in a sixth header byte.
    if (((buffer[3] >> 4) & 3) == 2) {
        rc = readLenSizePkt(buffer + 5, 1);
        if (rc != 0) {
            return rc;
        }
        header = 6;
        payload += static_cast<size_t>(buffer[5]) * 4096;
    }
    // The extra 1 is the checksum byte behind the payload. The 8464 byte payload above makes a
    // packet of 6 + 8464 + 1 = 8471 bytes.
    const size_t total = header + payload + 1;
    // Checked before the payload is received, so a declared length cannot push it past the
    // caller's buffer. A null size skips the check. On this and every later error *length stays 0.
    if (size != nullptr && total > *size) {
        return lirex::ports::kPacketTooLarge;
    }
    rc = readLenSizePkt(buffer + header, payload + 1);
    if (rc != 0) {
        return rc;
    }
    *length = static_cast<int32_t>(total);
    return LIREX_RC_SUCCESS;
}

int32_t CBTPort::WritePort(const uint8_t* data, uint32_t length)
{
    static const char* const kName = "CBTPort::WritePort";
    if (!m_Socket) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (data == nullptr || length == 0) {
        return LIREX_RC_INVALID_ARG;
    }
    for (uint32_t i = 0; i < length; ++i) {
        TraceHook("%x-", data[i]);
    }
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole packet, so partial sends do not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(bluetooth_ms());
    size_t sent = 0;
    while (sent < length) {
        // MSG_DONTWAIT makes a full send buffer answer EAGAIN, which leaves the waiting to the
        // poll below and its deadline. MSG_NOSIGNAL turns a broken connection into EPIPE instead
        // of a SIGPIPE that could end the process.
        const ssize_t n =
            ::send(m_Socket.get(), data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        // length - sent is above 0 here, so a send of 0 bytes made no progress and is treated as a
        // broken link rather than tried again.
        const int error = n < 0 ? errno : EPIPE;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            TraceHook("<ERROR> send failed with error: %d\n", error);
            return link_gone(error) ? LIREX_RC_NOT_CONNECTED : -1;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The cast drops fractions, so less than one millisecond left already counts as expired.
        // This also keeps a negative value from poll, which would wait without limit.
        if (left <= 0) {
            TraceHook("<ERROR> %s :bth socket timeout!", kName);
            return LIREX_RC_TIMEOUT;
        }
        // The result of poll is not needed: the next send reports room, an error or EAGAIN, and
        // the last comes back to the deadline check.
        pollfd fd{m_Socket.get(), POLLOUT, 0};
        (void)::poll(&fd, 1, static_cast<int>(left));
    }
    TraceHook("<INFO> %s :bth socket write success. Wrote %d bytes", kName,
              static_cast<int>(sent));
    return LIREX_RC_SUCCESS;
}

void CBTPort::CancelRead()
{
    // shutdown leaves the descriptor open. Closing it here could let its number be reused while
    // the reader is still inside recv.
    if (m_Socket) {
        ::shutdown(m_Socket.get(), SHUT_RDWR);
    }
}

// Clearing both the socket and m_bOpen lets the object be opened again. Calling this on a port
// that is not open also succeeds.
int32_t CBTPort::ClosePort()
{
    m_Socket.reset();
    m_Radio = {};
    m_bOpen = 0;
    TraceHook("<INFO> %s :Bluetooth port closed successfully.", "CBTPort::ClosePort");
    return LIREX_RC_SUCCESS;
}

int32_t CBTPort::EnumerateDevices(uint32_t maxCount, int32_t* found, void* records)
{
    if (found == nullptr || records == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *found = 0;
    if (!CheckForBTHRadio()) {
        TraceHook("Bluetooth radio not found\n");
        return LIREX_RC_BT_RADIO_NOT_FOUND;
    }
    std::vector<lirex::platform::BtPeer> peers;
    if (!m_Backend.discover_peers(&peers)) {
        return LIREX_RC_FAILURE;
    }
    auto* out = static_cast<BtDeviceRecord*>(records);
    for (const auto& peer : peers) {
        // Peers beyond maxCount are dropped without an error, and a maxCount of 0 leaves *found at
        // 0.
        if (static_cast<uint32_t>(*found) >= maxCount) {
            break;
        }
        BtDeviceRecord& record = out[*found];
        // snprintf cuts a name after 248 bytes and still terminates it.
        std::snprintf(record.name, sizeof record.name, "%s", peer.name.c_str());
        const uint8_t* b = peer.address.b;  // least significant byte first
        // Printed from b[5] down to give the usual reading order. The 17 address characters, CR,
        // LF and terminator take 20 of the field's 25 bytes.
        std::snprintf(record.address, sizeof record.address,
                      "%02x:%02x:%02x:%02x:%02x:%02x\r\n", b[5], b[4], b[3], b[2], b[1], b[0]);
        ++*found;
    }
    return LIREX_RC_SUCCESS;
}
