#pragma once

#include <atomic>
#include <cstdint>

#include "platform/link_fd.h"
#include "ports/CPort.h"

// Serial COM port on a tty device (/dev/ttyUSB0, /dev/ttyACM0, a pty's
// /dev/pts/N). ReadPort waits for bytes and returns whatever has arrived,
// up to the buffer's size; packets are found in them by the LRCP codec.
//
// Threading: one reader thread in ReadPort and one writer in WritePort may
// run together; CancelRead may be called from any thread and makes a blocked
// ReadPort return -10 at once. OpenPort and ClosePort run while neither
// reads nor writes are in progress.
//
// Results: 0, -1 failure or refused line combination, -4 time-out, -6 bad
// argument or line setting, -9 already open, -10 not open or link gone,
// 4 the device refused its basic terminal settings.
class CSPort final : public CPort {
public:
    CSPort() = default;
    ~CSPort() override;

    using CPort::OpenPort;
    int32_t OpenPort(const char* portName, int32_t baudRate, char parity, int32_t dataBits,
                     float stopBits) override;
    int32_t ClosePort() override;
    int32_t ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size) override;
    int32_t WritePort(const uint8_t* data, uint32_t length) override;
    void CancelRead() override;

    // The control-mode bits (size, parity, stop bits, speed code) for a
    // line setting, checked in the order rate, parity, stop bits, data
    // bits (-6 at the first bad one), then the two refused combinations
    // (-1). 0 with `cflag` filled.
    static int32_t LineFlags(int32_t baudRate, char parity, int32_t dataBits, float stopBits,
                             uint32_t* cflag);

    // Lowers DTR and RTS so the module sees the host leave; a pty has no
    // modem lines and refuses with ENOTTY, which is not an error here.
    // Returns 0, or the errno of a refusal other than ENOTTY/EINVAL.
    int DropModemLines();

private:
    int32_t OpenConnection(const char* name);
    int32_t ApplyLineSettings(int32_t baudRate, char parity, int32_t dataBits, float stopBits);
    void CloseDevice();

    char m_PortName[100] = {};
    int32_t m_BaudRate = 0;
    std::atomic<int32_t> m_bOpen{0};
    // Signalled by CancelRead; polled beside the device by every read.
    lirex::platform::LinkFd m_ReadCancel;
    lirex::platform::LinkFd m_Device;
};
