#pragma once

#include <cstdint>

#include "ports/port_results.h"

// Records filled by the ports' device listings.
struct UsbDeviceRecord {
    int32_t productId;
    char serialNumber[256];
};
static_assert(sizeof(UsbDeviceRecord) == 260);

struct BtDeviceRecord {
    char address[25];
    char name[249];
};
static_assert(sizeof(BtDeviceRecord) == 274);

// The abstract port: one object per open link. The communication handler
// constructs it (constructors open nothing), opens it with the form that
// fits the link, runs its reader thread on ReadPort, writes encoded packets
// with WritePort from any one thread at a time, and at the end calls
// CancelRead, stops the reader, calls ClosePort and destroys the object.
//
// Results are LIREX_RC values: 0 success, -1 failure, -4 time-out, -6 bad
// argument, -9 already open, -10 not open or link gone (ends the reader),
// 4 device refused its settings, 8 no Bluetooth radio; the codes without a
// public name (ports/port_results.h) stay inside the handler.
//
// The virtual operations keep their slot order.
class CPort {
public:
    virtual ~CPort() = default;

    // slot 1: network form
    virtual int32_t OpenPort(const char* host) { return LIREX_RC_FAILURE; }
    // slot 2: Bluetooth form; context is passed through and read by no port
    virtual int32_t OpenPort(const wchar_t* address, void* context) { return LIREX_RC_SUCCESS; }
    // slot 3: serial form
    virtual int32_t OpenPort(const char* portName, int32_t baudRate, char parity,
                             int32_t dataBits, float stopBits)
    {
        return LIREX_RC_SUCCESS;
    }
    // slot 4: USB form
    virtual int32_t OpenPort() { return LIREX_RC_SUCCESS; }
    // slot 5
    virtual int32_t ClosePort() = 0;
    // slot 6: blocks until bytes arrive (bounded by the port's read limit)
    virtual int32_t ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size) = 0;
    // slot 7: one encoded packet
    virtual int32_t WritePort(const uint8_t* data, uint32_t length) = 0;
    // slot 8: records is a UsbDeviceRecord or BtDeviceRecord array, per kind
    virtual int32_t EnumerateDevices(uint32_t maxCount, int32_t* found, void* records)
    {
        return LIREX_RC_SUCCESS;
    }
    // slot 9: makes a blocked ReadPort return so the reader can end
    virtual void CancelRead() = 0;

protected:
    CPort() = default;
    CPort(const CPort&) = delete;
    CPort& operator=(const CPort&) = delete;
};
