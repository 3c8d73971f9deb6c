#include "ports/LibUsbCPort.h"
#include "base/log.h"
#include "ports/usb_identity.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/time_limits.h"

namespace {

constexpr uint16_t kVendorId = KREL_USB_VID;
constexpr int kInterface = 0;
constexpr int kBulkType = LIBUSB_TRANSFER_TYPE_BULK;  // attributes & 3

// Lives on the reading thread's stack for one read; the transfer's user
// data points at it, so the transfer must be finished before ReadPort
// returns.
struct ReadCompletion {
    std::atomic<bool>* cancelFlag = nullptr;
    bool cancelRequested = false;  // CancelRead asked for this read to end
    bool internalCancel = false;   // the port itself cancelled it
    int completed = 0;             // set last by the callback
};

timeval slice_of(int ms)
{
    return timeval{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
}

}  // namespace

LibUsbCPort::LibUsbCPort() : LibUsbCPort(lirex::platform::current_usb_backend()) {}

LibUsbCPort::LibUsbCPort(lirex::platform::UsbBackend& backend) : m_Backend(backend)
{
    if (m_Backend.init(&m_pContext) == 0) {
        m_Backend.set_log_level(m_pContext, LIBUSB_LOG_LEVEL_NONE);
        m_bInitialised = true;
    } else {
        m_pContext = nullptr;
    }
}

LibUsbCPort::~LibUsbCPort()
{
    close_krel_dev();
    drop_device_list();
    if (m_bInitialised) {
        m_Backend.exit(m_pContext);
        m_pContext = nullptr;
        m_bInitialised = false;
    }
}

int32_t LibUsbCPort::OpenPort()
{
    if (!m_bInitialised) {
        return -5;
    }
    if (m_bDeviceOpen && m_bInterfaceClaimed) {
        return -9;
    }
    if (m_pDeviceList == nullptr) {
        int32_t count = 0;
        const int32_t rc = EnumerateDevices(1, &count, nullptr);
        if (rc != 0) {
            return rc;
        }
    }
    return open_krel_dev();
}

int32_t LibUsbCPort::EnumerateDevices(uint32_t maxCount, int32_t* found, void* records)
{
    if (found == nullptr) {
        return -6;
    }
    if (!m_bInitialised) {
        return -5;
    }
    ClosePort();

    libusb_device** list = nullptr;
    const ssize_t count = m_Backend.get_device_list(m_pContext, &list);
    if (count < 0) {
        return -1;
    }
    m_pDeviceList = list;
    *found = static_cast<int32_t>(count);

    int32_t rc = -1;
    ssize_t position = -1;
    for (ssize_t i = 0; i < count; ++i) {
        rc = enumerate_device(list[i]);
        if (rc == 0 && !serial_is_wanted()) {
            // Another module than the one asked for, by serial number.
            m_pDevice = nullptr;
            rc = -2;
        }
        if (rc == 0) {
            position = i;
            break;
        }
    }
    if (position < 0) {
        // Nothing usable: keeping the list would make the next OpenPort
        // skip the search and open no device.
        drop_device_list();
        return rc;
    }
    m_bListed = true;

    if (records == nullptr || static_cast<size_t>(position) >= maxCount) {
        return 0;
    }
    auto* record = static_cast<UsbDeviceRecord*>(records) + position;
    record->productId = m_DeviceDesc.idProduct;
    rc = open_krel_dev();
    if (rc != 0) {
        return rc;
    }
    const int32_t strings = get_string_descriptors(record);
    const int32_t closed = close_krel_dev();
    return strings != 0 ? strings : closed;
}

int32_t LibUsbCPort::enumerate_device(libusb_device* device)
{
    libusb_device_descriptor descriptor{};
    if (m_Backend.get_device_descriptor(device, &descriptor) != 0) {
        return -1;
    }
    if (descriptor.idVendor != kVendorId || descriptor.idProduct != kProductId) {
        return -2;
    }
    m_bBulkMode = true;
    m_pDevice = device;
    m_DeviceDesc = descriptor;
    if (descriptor.bNumConfigurations > 1) {
        krel::log::print(krel::log::Level::Warning, "<WARNING> KREL_DEV contains %d Configurations.\n",
                         descriptor.bNumConfigurations);
    }

    libusb_config_descriptor* config = nullptr;
    if (m_Backend.get_config_descriptor(device, 0, &config) != 0 || config == nullptr) {
        m_pDevice = nullptr;
        return -1;
    }
    m_ConfigDesc = *config;
    m_ConfigDesc.interface = nullptr;
    m_ConfigDesc.extra = nullptr;
    m_ConfigDesc.extra_length = 0;

    int32_t result = 0;
    if (config->bNumInterfaces > 1) {
        krel::log::print(krel::log::Level::Warning, "<WARNING> KREL_DEV contains %d Interfaces.\n",
                         config->bNumInterfaces);
    }
    const libusb_interface* interface0 =
        config->bNumInterfaces > 0 ? &config->interface[0] : nullptr;
    if (interface0 == nullptr || interface0->num_altsetting < 1) {
        result = -1;
    } else {
        if (interface0->num_altsetting > 1) {
            krel::log::print(krel::log::Level::Warning,
                             "<WARNING> KREL_DEV Interface[0] contains %d alternate settings.\n",
                             interface0->num_altsetting);
        }
        const libusb_interface_descriptor& setting = interface0->altsetting[0];
        m_InterfaceDesc = setting;
        m_InterfaceDesc.endpoint = nullptr;
        m_InterfaceDesc.extra = nullptr;
        m_InterfaceDesc.extra_length = 0;
        m_InEndpoint = {};
        m_OutEndpoint = {};
        if (setting.bNumEndpoints == 2) {
            bool haveIn = false;
            bool haveOut = false;
            for (int i = 0; i < 2; ++i) {
                libusb_endpoint_descriptor endpoint = setting.endpoint[i];
                endpoint.extra = nullptr;
                endpoint.extra_length = 0;
                const int type = endpoint.bmAttributes & 3;
                if (type != kBulkType) {
                    krel::log::print(krel::log::Level::Error,
                                     "<ERROR> KREL_DEV Interface[0] Endpoint[%d] = %d, expected %d\n", i,
                                     type, kBulkType);
                    result = -1;
                }
                if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                    m_InEndpoint = endpoint;
                    haveIn = true;
                } else {
                    m_OutEndpoint = endpoint;
                    haveOut = true;
                }
            }
            // Two endpoints of one direction would leave the other
            // direction on the control endpoint.
            if (!haveIn || !haveOut) {
                result = -1;
            }
        } else {
            krel::log::print(krel::log::Level::Error,
                             "<ERROR> KREL_DEV Interface[0] contains %d Endpoints, expected : %d\n",
                             setting.bNumEndpoints, 2);
            result = -1;
        }
    }
    m_Backend.free_config_descriptor(config);
    if (result != 0) {
        m_pDevice = nullptr;
    }
    return result;
}

int32_t LibUsbCPort::open_krel_dev()
{
    if (m_pDevice == nullptr) {
        return -1;
    }
    libusb_device_handle* handle = nullptr;
    if (m_Backend.open(m_pDevice, &handle) != 0 || handle == nullptr) {
        return -1;
    }
    m_pHandle = handle;
    m_bDeviceOpen = true;
    // Not every platform can detach a kernel driver; the claim decides.
    m_Backend.set_auto_detach_kernel_driver(m_pHandle, 1);
    if (m_Backend.claim_interface(m_pHandle, kInterface) != 0) {
        m_Backend.close(m_pHandle);
        m_pHandle = nullptr;
        m_bDeviceOpen = false;
        return -3;
    }
    m_pReadTransfer = m_Backend.alloc_transfer(0);
    if (m_pReadTransfer == nullptr) {
        m_Backend.release_interface(m_pHandle, kInterface);
        m_Backend.close(m_pHandle);
        m_pHandle = nullptr;
        m_bDeviceOpen = false;
        return 4;
    }
    // A handle in the transfer from the start keeps CancelRead's cancel
    // well defined before the first read has been submitted.
    libusb_fill_bulk_transfer(m_pReadTransfer, m_pHandle, m_InEndpoint.bEndpointAddress, nullptr,
                              0, read_transfer_cb, nullptr, 0);
    m_bInterfaceClaimed = true;
    lirex::ports::publish_usb_identity(this, {read_string(m_DeviceDesc.iManufacturer),
                                              read_string(m_DeviceDesc.iProduct),
                                              read_string(m_DeviceDesc.iSerialNumber)});
    return 0;
}

std::string LibUsbCPort::read_string(uint8_t index, libusb_device_handle* handle) const
{
    if (index == 0) {
        return "";
    }
    unsigned char text[128] = {};
    const int n = m_Backend.get_string_descriptor_ascii(handle != nullptr ? handle : m_pHandle, index, text,
                                                        sizeof text);
    if (n <= 0) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(text), std::min<size_t>(n, sizeof text - 1));
}

bool LibUsbCPort::serial_is_wanted()
{
    const std::string wanted = lirex::ports::wanted_usb_serial();
    if (wanted.empty()) {
        return true;
    }
    libusb_device_handle* handle = nullptr;
    if (m_Backend.open(m_pDevice, &handle) != 0 || handle == nullptr) {
        return false;
    }
    const std::string serial = read_string(m_DeviceDesc.iSerialNumber, handle);
    m_Backend.close(handle);
    return serial == wanted;
}

int32_t LibUsbCPort::close_krel_dev()
{
    int32_t result = 0;
    if (m_bInterfaceClaimed) {
        if (m_Backend.release_interface(m_pHandle, kInterface) != 0) {
            result = -1;
        }
        m_bInterfaceClaimed = false;
    }
    if (m_pReadTransfer != nullptr) {
        m_Backend.free_transfer(m_pReadTransfer);
        m_pReadTransfer = nullptr;
    }
    if (m_bDeviceOpen) {
        lirex::ports::withdraw_usb_identity(this);
        m_Backend.close(m_pHandle);
        m_bDeviceOpen = false;
        m_pHandle = nullptr;
    }
    return result;
}

void LibUsbCPort::drop_device_list()
{
    if (m_pDeviceList != nullptr) {
        m_Backend.free_device_list(m_pDeviceList, 1);
        m_pDeviceList = nullptr;
        m_pDevice = nullptr;
    }
    m_bListed = false;
}

int32_t LibUsbCPort::ClosePort()
{
    const int32_t result = close_krel_dev();
    drop_device_list();
    return result;
}

void LIBUSB_CALL LibUsbCPort::read_transfer_cb(libusb_transfer* transfer)
{
    auto* completion = static_cast<ReadCompletion*>(transfer->user_data);
    const bool requested = completion->cancelFlag->exchange(false, std::memory_order_acq_rel);
    if (transfer->status == LIBUSB_TRANSFER_CANCELLED || requested) {
        transfer->status = LIBUSB_TRANSFER_CANCELLED;
    }
    completion->cancelRequested = requested;
    completion->completed = 1;
}

int32_t LibUsbCPort::ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size)
{
    if (!m_bDeviceOpen || !m_bInterfaceClaimed) {
        return -10;
    }
    if (buffer == nullptr || length == nullptr || size == nullptr) {
        return -6;
    }
    *length = 0;
    const int limit_ms = lirex::limits::time_limits().usb_read_ms.load();
    ReadCompletion completion;
    completion.cancelFlag = &m_bCancelRequested;
    const int capacity = static_cast<int>(*size > INT_MAX ? INT_MAX : *size);
    libusb_fill_bulk_transfer(m_pReadTransfer, m_pHandle, m_InEndpoint.bEndpointAddress, buffer,
                              capacity, read_transfer_cb, &completion,
                              static_cast<unsigned int>(limit_ms));

    if (m_bCancelRequested.exchange(false, std::memory_order_acq_rel)) {
        return -10;
    }
    const int submitted = m_Backend.submit_transfer(m_pReadTransfer);
    if (submitted == LIBUSB_ERROR_NO_DEVICE) {
        return -10;
    }
    if (submitted != 0) {
        return -1;
    }

    while (completion.completed == 0) {
        timeval slice = slice_of(limit_ms);
        const int handled =
            m_Backend.handle_events_timeout_completed(m_pContext, &slice, &completion.completed);
        if (handled == 0 || handled == LIBUSB_ERROR_INTERRUPTED) {
            continue;
        }
        // Event handling failed with the transfer still in flight: it
        // points at the caller's buffer and at `completion`, so it is
        // cancelled and its callback awaited before returning.
        completion.internalCancel = true;
        m_Backend.cancel_transfer(m_pReadTransfer);
        while (completion.completed == 0) {
            timeval retry = slice_of(limit_ms);
            m_Backend.handle_events_timeout_completed(m_pContext, &retry, &completion.completed);
        }
    }

    const int actual = m_pReadTransfer->actual_length;
    switch (m_pReadTransfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        *length = actual;
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        // Bytes that arrived before the limit are still data of the stream.
        if (actual > 0) {
            *length = actual;
            return 0;
        }
        return -4;
    case LIBUSB_TRANSFER_CANCELLED:
        if (completion.internalCancel && !completion.cancelRequested) {
            return -1;
        }
        return -10;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_STALL:
    case LIBUSB_TRANSFER_NO_DEVICE:
        return -10;
    default:
        return -1;
    }
}

int32_t LibUsbCPort::WritePort(const uint8_t* data, uint32_t length)
{
    return write_internal_bulk(data, length);
}

int32_t LibUsbCPort::write_internal_bulk(const uint8_t* data, uint32_t length)
{
    if (!m_bDeviceOpen || !m_bInterfaceClaimed) {
        return -10;
    }
    if (data == nullptr || length == 0 || length > INT_MAX) {
        return -6;
    }
    int transferred = 0;
    // libusb takes a mutable buffer for both directions; OUT never writes it.
    const int rc = m_Backend.bulk_transfer(
        m_pHandle, m_OutEndpoint.bEndpointAddress, const_cast<unsigned char*>(data),
        static_cast<int>(length), &transferred,
        static_cast<unsigned int>(lirex::limits::time_limits().usb_write_ms.load()));
    if (rc == LIBUSB_ERROR_TIMEOUT) {
        return -4;
    }
    return rc == 0 ? 0 : -10;
}

void LibUsbCPort::CancelRead()
{
    m_bCancelRequested.exchange(true, std::memory_order_acq_rel);
    if (m_pReadTransfer != nullptr) {
        // Fails harmlessly when no read is in flight; the flag then ends
        // the next read.
        m_Backend.cancel_transfer(m_pReadTransfer);
    }
}

int32_t LibUsbCPort::get_string_descriptors(UsbDeviceRecord* record)
{
    if (!m_bDeviceOpen || !m_bInterfaceClaimed) {
        return -10;
    }
    if (!m_bListed) {
        return -5;
    }
    const uint8_t indices[] = {m_DeviceDesc.iManufacturer, m_DeviceDesc.iProduct,
                               m_DeviceDesc.iSerialNumber};
    for (size_t i = 0; i < 3; ++i) {
        const uint8_t index = indices[i];
        if (index == 0) {
            continue;
        }
        unsigned char text[128] = {};
        const int n = m_Backend.get_string_descriptor_ascii(m_pHandle, index, text, sizeof text);
        if (n < 0) {
            return -1;
        }
        if (record != nullptr && i == 2) {
            const size_t count = static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1;
            std::memcpy(record->serialNumber, text, count);
            record->serialNumber[count] = '\0';
        }
    }
    return 0;
}
