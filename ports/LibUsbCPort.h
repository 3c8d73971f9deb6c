#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/usb_backend.h"
#include "ports/CPort.h"
#include "ports/libusb_owners.h"

// The module's USB bulk face through libusb: vendor KREL_USB_VID, product
// 0x0003, interface 0 with one bulk IN and one bulk OUT endpoint.
//
// Writes are synchronous bulk transfers (3000 ms); a read is one
// asynchronous bulk IN transfer into the caller's buffer whose events the
// reading thread handles itself (400 ms). The reader thread is the only
// caller of ReadPort, one thread at a time calls WritePort, and CancelRead
// may come from any thread; ClosePort runs after the reader has stopped.
// The port prints its descriptor warnings and endpoint errors to standard
// output and traces nothing.
//
// Lifetime: constructing a port touches no device. The first OpenPort or
// EnumerateDevices starts the library context, which lives until the port
// is destroyed; a found module's device list is held until ClosePort (so an
// open that failed after the search retries the same device); an open
// module holds its handle, its claimed interface and the read transfer.
class LibUsbCPort final : public CPort {
public:
    static constexpr uint16_t kProductId = 0x0003;

    // Ports use the backend selected when they are built.
    LibUsbCPort();
    explicit LibUsbCPort(lirex::platform::UsbBackend& backend);
    ~LibUsbCPort() override;

    using CPort::OpenPort;
    int32_t OpenPort() override;
    int32_t ClosePort() override;
    int32_t ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size) override;
    int32_t WritePort(const uint8_t* data, uint32_t length) override;
    // records: UsbDeviceRecord array, or null to only find the module.
    int32_t EnumerateDevices(uint32_t maxCount, int32_t* found, void* records) override;
    void CancelRead() override;
    // Set before OpenPort: the port of one module opens only the device
    // with this serial number and leaves the process-wide identity alone.
    // Without it the process-wide choice holds (ports/usb_identity.h).
    void SetModuleSerial(std::string serial) { m_ModuleSerial = std::move(serial); }

private:
    // The module's descriptors, copied without the library's pointers when
    // it is matched (the descriptors they came from are freed).
    struct Match {
        libusb_device* device = nullptr;  // an entry of the held device list
        libusb_device_descriptor descriptor{};
        libusb_endpoint_descriptor in{};
        libusb_endpoint_descriptor out{};
    };

    int32_t start_library();
    int32_t enumerate_device(libusb_device* device, Match* match);
    int32_t open_krel_dev();
    int32_t close_krel_dev();
    bool is_open() const { return static_cast<bool>(m_Interface); }
    int32_t get_string_descriptors(UsbDeviceRecord* record);
    // A string descriptor; "" for index 0 or a failed read.
    std::string read_string(libusb_device_handle* handle, uint8_t index);
    // False when a serial number is asked for and the matched device has
    // another one.
    bool serial_is_wanted(const Match& match);
    int32_t write_internal_bulk(const uint8_t* data, uint32_t length);
    static void LIBUSB_CALL read_transfer_cb(libusb_transfer* transfer);

    lirex::platform::UsbBackend& m_Backend;
    std::optional<std::string> m_ModuleSerial;
    // Declared in the order they are built, so they are given back in the
    // reverse order.
    lirex::ports::libusb::Context m_Context;
    lirex::ports::libusb::DeviceList m_DeviceList;  // held only while m_Match names its module
    Match m_Match;
    lirex::ports::libusb::ClaimedInterface m_Interface;
    lirex::ports::libusb::Transfer m_ReadTransfer;  // exists exactly while m_Interface does
    std::atomic<bool> m_bCancelRequested{false};
};
