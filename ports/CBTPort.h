#pragma once

#include <bluetooth/bluetooth.h>

#include <cstddef>
#include <cstdint>

#include "platform/bt_backend.h"
#include "platform/link_fd.h"
#include "ports/CPort.h"

// The module over Bluetooth RFCOMM. The open checks for a local radio (8
// when there is none), asks for it to be discoverable and connects to the
// module's RFCOMM service. ReadPort returns one whole LRCP packet, framed
// by its header's length (the long header of protocol id 2 included);
// receives wait at most 3000 ms. The reader thread calls ReadPort, one
// thread at a time calls WritePort; CancelRead may come from any thread and
// shuts the socket down, so a blocked receive ends at once with -10.
// ClosePort runs after the reader has stopped. Messages go to the trace
// hook.
class CBTPort final : public CPort {
public:
    CBTPort();
    explicit CBTPort(lirex::platform::BtBackend& backend);
    ~CBTPort() override;

    using CPort::OpenPort;
    // address: "XX:XX:XX:XX:XX:XX"; context is not read.
    int32_t OpenPort(const wchar_t* address, void* context) override;
    int32_t ClosePort() override;
    int32_t ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size) override;
    int32_t WritePort(const uint8_t* data, uint32_t length) override;
    // records: BtDeviceRecord array of maxCount entries.
    int32_t EnumerateDevices(uint32_t maxCount, int32_t* found, void* records) override;
    void CancelRead() override;

private:
    bool CheckForBTHRadio();
    int32_t SetUpConnection(const wchar_t* address);
    int32_t readLenSizePkt(uint8_t* destination, size_t count);

    lirex::platform::BtBackend& m_Backend;
    int32_t m_bOpen = 0;
    lirex::platform::BtRadio m_Radio;
    lirex::platform::LinkFd m_Socket;
    bdaddr_t m_RemoteAddr{};
};
