#pragma once

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/usb_backend.h"
#include "ports/CPort.h"

class CCommHandler;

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

    // The handler that owns this port; kept for the handler, unused here.
    void SetOwner(CCommHandler* owner) { m_pOwner = owner; }

private:
    int32_t enumerate_device(libusb_device* device);
    int32_t open_krel_dev();
    int32_t close_krel_dev();
    int32_t get_string_descriptors(UsbDeviceRecord* record);
    // A string descriptor through `handle` (the open device's by default);
    // "" for index 0 or a failed read.
    std::string read_string(uint8_t index, libusb_device_handle* handle = nullptr) const;
    // False when a serial number is asked for and the listed device has
    // another one.
    bool serial_is_wanted();
    int32_t write_internal_bulk(const uint8_t* data, uint32_t length);
    void drop_device_list();
    static void LIBUSB_CALL read_transfer_cb(libusb_transfer* transfer);

    lirex::platform::UsbBackend& m_Backend;
    libusb_context* m_pContext = nullptr;
    libusb_device* m_pDevice = nullptr;
    libusb_device_handle* m_pHandle = nullptr;
    libusb_device** m_pDeviceList = nullptr;
    libusb_transfer* m_pReadTransfer = nullptr;
    bool m_bInitialised = false;
    bool m_bListed = false;
    bool m_bDeviceOpen = false;
    bool m_bInterfaceClaimed = false;
    bool m_bBulkMode = false;
    std::atomic<bool> m_bCancelRequested{false};
    libusb_device_descriptor m_DeviceDesc{};
    // Copies without the library's pointers: the descriptors they came
    // from are freed once the module has been matched.
    libusb_config_descriptor m_ConfigDesc{};
    libusb_interface_descriptor m_InterfaceDesc{};
    libusb_endpoint_descriptor m_InEndpoint{};
    libusb_endpoint_descriptor m_OutEndpoint{};
    CCommHandler* m_pOwner = nullptr;
};
