#include "ports/CSPort.h"

// termios2 (asm/termbits.h) instead of <termios.h>: it carries any baud
// rate through BOTHER, which the module's 14400, 56000, 128000 and 256000
// need. The two headers cannot be mixed in one file.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/trace.h"
#include "platform/time_limits.h"

// How the port's designed steps map onto a Linux tty:
//
// | step                          | here                                        | failure result |
// |-------------------------------|---------------------------------------------|----------------|
// | open the device, no sharing   | open(O_RDWR|O_NOCTTY|O_NONBLOCK|O_CLOEXEC), | -10            |
// |                               | TIOCEXCL (best effort)                      |                |
// | driver time-outs all zero     | TCGETS2, VMIN = 1, VTIME = 0, TCSETS2: a read| 4              |
// |                               | never waits in the driver, poll() bounds it |                |
// | event mask                    | none: poll() watches the descriptor itself  | -              |
// | read the line settings        | TCGETS2                                     | -1             |
// | write the line settings       | TCSETS2 (raw, CLOCAL|CREAD, no flow control)| -1             |
// | DTR and RTS on / off          | TIOCMBIS / TIOCMBIC; ENOTTY on a pty is fine| -1 on open     |
// | read event, CancelRead        | an eventfd polled beside the device         | -              |
//
// Line settings: parity letters become PARENB / PARODD / CMSPAR, never
// INPCK (a parity letter sets the bit on the wire without checking it on
// input). A tty has no 1.5 stop bits setting; 1.5 is only accepted with 5
// data bits, where UARTs send 1.5 stop bits for CSTOPB, so it maps to
// CSTOPB.

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool BaudCode(int32_t baud, tcflag_t* code)
{
    switch (baud) {
    case 110: *code = B110; return true;
    case 300: *code = B300; return true;
    case 600: *code = B600; return true;
    case 1200: *code = B1200; return true;
    case 2400: *code = B2400; return true;
    case 4800: *code = B4800; return true;
    case 9600: *code = B9600; return true;
    case 19200: *code = B19200; return true;
    case 38400: *code = B38400; return true;
    case 57600: *code = B57600; return true;
    case 115200: *code = B115200; return true;
    case 14400:
    case 56000:
    case 128000:
    case 256000: *code = BOTHER; return true;
    default: return false;
    }
}

bool ParityFlags(char parity, tcflag_t* flags)
{
    switch (parity) {
    case 'N': case 'n': *flags = 0; return true;
    case 'O': case 'o': *flags = PARENB | PARODD; return true;
    case 'E': case 'e': *flags = PARENB; return true;
    case 'M': case 'm': *flags = PARENB | CMSPAR | PARODD; return true;
    case 'S': case 's': *flags = PARENB | CMSPAR; return true;
    default: return false;
    }
}

bool DataBitsFlags(int32_t bits, tcflag_t* flags)
{
    switch (bits) {
    case 5: *flags = CS5; return true;
    case 6: *flags = CS6; return true;
    case 7: *flags = CS7; return true;
    case 8: *flags = CS8; return true;
    default: return false;
    }
}

}  // namespace

CSPort::~CSPort()
{
    if (m_Device.valid()) {
        ClosePort();
    }
}

int32_t CSPort::OpenPort(const char* portName, int32_t baudRate, char parity, int32_t dataBits,
                         float stopBits)
{
    if (m_Device.valid()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    if (portName == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    std::strncpy(m_PortName, portName, sizeof m_PortName - 1);
    m_PortName[sizeof m_PortName - 1] = '\0';
    m_BaudRate = baudRate;

    int32_t rc = OpenConnection(portName);
    if (rc != 0) {
        return rc;
    }
    rc = ApplyLineSettings(baudRate, parity, dataBits, stopBits);
    if (rc != 0) {
        CloseDevice();
        TraceHook("<ERROR> %s :Serial port open failed.", "CSPort::OpenPort");
        return rc;
    }
    m_ReadCancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_ReadCancel) {
        CloseDevice();
        TraceHook("<ERROR> %s :Creating event for overlapped structure failed", "CSPort::OpenPort");
        return LIREX_RC_FAILURE;
    }
    m_bOpen = 1;
    TraceHook("<INFO> %s :Serial port open success.\n", "CSPort::OpenPort");
    return LIREX_RC_SUCCESS;
}

int32_t CSPort::OpenConnection(const char* name)
{
    TraceHook("<INFO> %s :portName = %s\n", "CSPort::OpenConnection", name);
    const int fd = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        TraceHook("<ERROR> %s :Device not connected, error code = %d\n", "CSPort::OpenConnection",
                  errno);
        return LIREX_RC_NOT_CONNECTED;
    }
    m_Device.reset(fd);
    // Keep other processes off the line while it is ours (root may still
    // open it); refused on some devices, which costs nothing else.
    (void)::ioctl(fd, TIOCEXCL);

    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        TraceHook("<ERROR> %s :Unable to configure device, error code = %d\n",
                  "CSPort::OpenConnection", errno);
        CloseDevice();
        return LIREX_RC_EXCEPTION;
    }
    // No driver time-out: the port bounds its waits with poll(). VMIN 1
    // keeps a non-blocking read answering EAGAIN when nothing is there; with
    // VMIN 0 it would answer 0, which on a tty means the line hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::ioctl(fd, TCSETS2, &tio) != 0) {
        TraceHook("<ERROR> %s :Unable to configure device, error code = %d\n",
                  "CSPort::OpenConnection", errno);
        CloseDevice();
        return LIREX_RC_EXCEPTION;
    }
    return LIREX_RC_SUCCESS;
}

int32_t CSPort::LineFlags(int32_t baudRate, char parity, int32_t dataBits, float stopBits,
                          uint32_t* cflag)
{
    tcflag_t speed = 0;
    tcflag_t parityFlags = 0;
    tcflag_t sizeFlags = 0;
    if (!BaudCode(baudRate, &speed) || !ParityFlags(parity, &parityFlags)) {
        return LIREX_RC_INVALID_ARG;
    }
    if (stopBits != 1.0f && stopBits != 1.5f && stopBits != 2.0f) {
        return LIREX_RC_INVALID_ARG;
    }
    if (!DataBitsFlags(dataBits, &sizeFlags)) {
        return LIREX_RC_INVALID_ARG;
    }
    if ((dataBits == 5 && stopBits == 2.0f) || (dataBits != 5 && stopBits == 1.5f)) {
        return LIREX_RC_FAILURE;
    }
    *cflag = speed | parityFlags | sizeFlags | (stopBits != 1.0f ? CSTOPB : 0);
    return LIREX_RC_SUCCESS;
}

int32_t CSPort::ApplyLineSettings(int32_t baudRate, char parity, int32_t dataBits, float stopBits)
{
    termios2 tio{};
    if (::ioctl(m_Device.get(), TCGETS2, &tio) != 0) {
        return LIREX_RC_FAILURE;
    }
    uint32_t lineFlags = 0;
    const int32_t checked = LineFlags(baudRate, parity, dataBits, stopBits, &lineFlags);
    if (checked != 0) {
        return checked;
    }

    // Raw bytes both ways, no flow control of either kind.
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                     IXANY | INPCK | IUCLC | IMAXBEL);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    // Input speed code 0 means "same as output".
    tio.c_cflag |= CLOCAL | CREAD | HUPCL | lineFlags;
    tio.c_ispeed = static_cast<speed_t>(baudRate);
    tio.c_ospeed = static_cast<speed_t>(baudRate);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VSTART] = 0x11;
    tio.c_cc[VSTOP] = 0x13;
    if (::ioctl(m_Device.get(), TCSETS2, &tio) != 0) {
        return LIREX_RC_FAILURE;
    }

    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(m_Device.get(), TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        return LIREX_RC_FAILURE;
    }
    return LIREX_RC_SUCCESS;
}

int CSPort::DropModemLines()
{
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(m_Device.get(), TIOCMBIC, &lines) != 0 && errno != ENOTTY && errno != EINVAL) {
        return errno;
    }
    return 0;
}

void CSPort::CloseDevice()
{
    if (m_Device.valid()) {
        (void)::ioctl(m_Device.get(), TIOCNXCL);
    }
    m_Device.reset();
}

int32_t CSPort::WritePort(const uint8_t* data, uint32_t length)
{
    if (m_bOpen.load() == 0) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (data == nullptr || length == 0) {
        return LIREX_RC_INVALID_ARG;
    }
    const int fd = m_Device.get();
    const auto deadline =
        Clock::now() + lirex::limits::ms(lirex::limits::time_limits().serial_write_ms);
    uint32_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, length - written);
        if (n > 0) {
            written += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            TraceHook("<ERROR> %s :Serial port write failed", "CSPort::WritePort");
            return LIREX_RC_NOT_CONNECTED;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int ready = ::poll(&pfd, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            TraceHook("<ERROR> %s :Serial port write failed", "CSPort::WritePort");
            return LIREX_RC_FAILURE;
        }
        if (ready == 0) {
            // Whatever is still queued would reach the module as a torn
            // packet later: drop it, like a cancelled write.
            (void)::ioctl(fd, TCFLSH, TCOFLUSH);
            TraceHook("<ERROR> %s :Serial port write timeout!", "CSPort::WritePort");
            return LIREX_RC_TIMEOUT;
        }
        if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (pfd.revents & POLLOUT) == 0) {
            TraceHook("<ERROR> %s :Serial port write failed", "CSPort::WritePort");
            return LIREX_RC_NOT_CONNECTED;
        }
    }
    TraceHook("<INFO> %s :Serial port write success. Wrote %d bytes", "CSPort::WritePort",
              static_cast<int>(written));
    return LIREX_RC_SUCCESS;
}

int32_t CSPort::ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size)
{
    if (length != nullptr) {
        *length = 0;
    }
    if (m_bOpen.load() == 0) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (buffer == nullptr || length == nullptr || size == nullptr || *size == 0) {
        return LIREX_RC_INVALID_ARG;
    }
    // A serial line carries no packet boundaries: whatever has arrived is
    // handed over as it stands and the codec finds the packets in it. Framing
    // here by the length field of the first five bytes would let one stray
    // byte turn the next reply into the tail of an imagined packet.
    const int fd = m_Device.get();
    const auto deadline = Clock::now() + lirex::limits::ms(lirex::limits::time_limits().serial_read_ms);
    for (;;) {
        if (m_bOpen.load() == 0) {
            TraceHook("<ERROR> %s :GetOverlappedResult() error = %d\n", "CSPort::ReadPort", ECANCELED);
            return LIREX_RC_NOT_CONNECTED;
        }
        const ssize_t n = ::read(fd, buffer, *size);
        if (n > 0) {
            *length = static_cast<int32_t>(n);
            return LIREX_RC_SUCCESS;
        }
        if (n == 0) {
            // A tty reads 0 bytes only once it has been hung up.
            TraceHook("<ERROR> %s :ReadFile() error = %d\n.", "CSPort::ReadPort", EIO);
            return LIREX_RC_NOT_CONNECTED;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            TraceHook("<ERROR> %s :ReadFile() error = %d\n.", "CSPort::ReadPort", errno);
            return LIREX_RC_NOT_CONNECTED;
        }
        pollfd pfds[2] = {{fd, POLLIN, 0}, {m_ReadCancel.get(), POLLIN, 0}};
        const int ready = ::poll(pfds, 2, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return LIREX_RC_FAILURE;
        }
        if (ready == 0) {
            // The line stayed quiet for the whole read limit: the handler
            // gives up on any packet it is still assembling.
            return LIREX_RC_TIMEOUT;
        }
        if (pfds[1].revents != 0) {
            TraceHook("<ERROR> %s :GetOverlappedResult() error = %d\n", "CSPort::ReadPort", ECANCELED);
            return LIREX_RC_NOT_CONNECTED;
        }
        if ((pfds[0].revents & POLLIN) == 0 && (pfds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            TraceHook("<ERROR> %s :GetOverlappedResult() error = %d\n", "CSPort::ReadPort", EIO);
            return LIREX_RC_NOT_CONNECTED;
        }
    }
}

void CSPort::CancelRead()
{
    m_bOpen = 0;
    if (m_ReadCancel) {
        const uint64_t one = 1;
        (void)!::write(m_ReadCancel.get(), &one, sizeof one);
    }
}

int32_t CSPort::ClosePort()
{
    std::memset(m_PortName, 0, sizeof m_PortName);
    if (!m_Device.valid()) {
        return LIREX_RC_FAILURE;
    }
    (void)DropModemLines();
    (void)::ioctl(m_Device.get(), TIOCNXCL);
    int32_t rc = 0;
    // Linux releases the descriptor even when close reports an error, so
    // the port is closed either way; the error is still reported.
    if (::close(m_Device.release()) != 0) {
        rc = LIREX_RC_FAILURE;
    }
    m_ReadCancel.reset();
    m_bOpen = 0;
    m_BaudRate = 0;
    if (rc == 0) {
        TraceHook("<INFO> %s :Serial port closed successfully.\n", "CSPort::ClosePort");
    }
    return rc;
}
