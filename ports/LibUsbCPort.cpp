#include "ports/LibUsbCPort.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "base/log.h"
#include "platform/time_limits.h"
#include "ports/port_results.h"
#include "ports/usb_identity.h"

namespace usb = lirex::ports::libusb;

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
    // Set last by the callback, with release order: whichever thread runs
    // the callback (any thread handling events may complete this transfer),
    // the reader that sees it set also sees the transfer's status and length.
    int completed = 0;
    void complete() { std::atomic_ref<int>(completed).store(1, std::memory_order_release); }
    bool done() { return std::atomic_ref<int>(completed).load(std::memory_order_acquire) != 0; }
};

// Turns a limit into the timeval that event handling takes: 2500 ms becomes 2 s and 500000 us.
timeval slice_of(int ms)
{
    return timeval{ms / 1000, static_cast<suseconds_t>(ms % 1000) * 1000};
}

}  // namespace

LibUsbCPort::LibUsbCPort() : LibUsbCPort(lirex::platform::current_usb_backend()) {}

LibUsbCPort::LibUsbCPort(lirex::platform::UsbBackend& backend) : m_Backend(backend) {}

LibUsbCPort::~LibUsbCPort()
{
    (void)ClosePort();
}

// Starts the library once; later calls find m_Context filled and return success. A failed init
// leaves m_Context empty, so the next call tries again.
int32_t LibUsbCPort::start_library()
{
    if (m_Context) {
        return LIREX_RC_SUCCESS;
    }
    libusb_context* context = nullptr;
    if (m_Backend.init(&context) != 0) {
        return lirex::ports::kLibraryNotReady;
    }
    m_Context = usb::Context(m_Backend, context);
    m_Backend.set_log_level(context, LIBUSB_LOG_LEVEL_NONE);
    return LIREX_RC_SUCCESS;
}

int32_t LibUsbCPort::OpenPort()
{
    if (const int32_t rc = start_library(); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    if (is_open()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    // A list kept from an earlier EnumerateDevices is reused along with its match. Otherwise a
    // search runs with null records, which selects a device without reading its strings.
    if (!m_DeviceList) {
        int32_t count = 0;
        const int32_t rc = EnumerateDevices(1, &count, nullptr);
        if (rc != LIREX_RC_SUCCESS) {
            return rc;
        }
    }
    return open_krel_dev();
}

// Searches the bus and remembers the first usable module. It closes the port first, so calling it
// on an open port ends that connection. *found receives the number of devices of any kind on the
// bus, not the number of modules.
int32_t LibUsbCPort::EnumerateDevices(uint32_t maxCount, int32_t* found, void* records)
{
    if (found == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    if (const int32_t rc = start_library(); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    (void)ClosePort();

    libusb_device** raw = nullptr;
    const ssize_t count = m_Backend.get_device_list(m_Context.get(), &raw);
    if (count < 0) {
        return LIREX_RC_FAILURE;
    }
    usb::DeviceList list(m_Backend, raw);
    *found = static_cast<int32_t>(count);

    // Ends up holding the result for the last device examined, which is what the caller gets when
    // none fits. An empty bus leaves the initial LIREX_RC_FAILURE.
    int32_t rc = LIREX_RC_FAILURE;
    ssize_t position = -1;
    Match match;
    for (ssize_t i = 0; i < count; ++i) {
        rc = enumerate_device(raw[i], &match);
        if (rc == LIREX_RC_SUCCESS && !serial_is_wanted(match)) {
            rc = lirex::ports::kNoModuleFound;  // another module than the one asked for
        }
        if (rc == LIREX_RC_SUCCESS) {
            position = i;
            break;
        }
    }
    if (position < 0) {
        // Nothing usable: the list goes, so the next OpenPort searches again.
        return rc;
    }
    // m_Match.device is a pointer borrowed from this list, so the two are stored together and the
    // list must stay alive until the device has been opened.
    m_DeviceList = std::move(list);
    m_Match = match;

    // OpenPort's search ends here, with the match stored and the device still unopened.
    if (records == nullptr || static_cast<size_t>(position) >= maxCount) {
        return LIREX_RC_SUCCESS;
    }
    auto* record = static_cast<UsbDeviceRecord*>(records) + position;
    record->productId = m_Match.descriptor.idProduct;
    rc = open_krel_dev();
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    // The device is closed again whatever the strings gave, and a string error takes precedence
    // over a close error. The list and match remain, so a following OpenPort needs no new search.
    const int32_t strings = get_string_descriptors(record);
    const int32_t closed = close_krel_dev();
    return strings != LIREX_RC_SUCCESS ? strings : closed;
}

// Decides from the descriptors alone, without opening the device, whether it is the module.
// `match` is written only on success, so a rejected device leaves the caller's value as it was.
// Extra configurations, interfaces or alternate settings bring a warning, and the first of each is
// used.
int32_t LibUsbCPort::enumerate_device(libusb_device* device, Match* match)
{
    libusb_device_descriptor descriptor{};
    if (m_Backend.get_device_descriptor(device, &descriptor) != 0) {
        return LIREX_RC_FAILURE;
    }
    if (descriptor.idVendor != kVendorId || descriptor.idProduct != kProductId) {
        return lirex::ports::kNoModuleFound;
    }
    if (descriptor.bNumConfigurations > 1) {
        krel::log::print(krel::log::Level::Warning, "<WARNING> KREL_DEV contains %d Configurations.\n",
                         descriptor.bNumConfigurations);
    }

    libusb_config_descriptor* rawConfig = nullptr;
    if (m_Backend.get_config_descriptor(device, 0, &rawConfig) != 0 || rawConfig == nullptr) {
        return LIREX_RC_FAILURE;
    }
    const usb::ConfigDescriptor config(m_Backend, rawConfig);

    if (rawConfig->bNumInterfaces > 1) {
        krel::log::print(krel::log::Level::Warning, "<WARNING> KREL_DEV contains %d Interfaces.\n",
                         rawConfig->bNumInterfaces);
    }
    const libusb_interface* interface0 =
        rawConfig->bNumInterfaces > 0 ? &rawConfig->interface[0] : nullptr;
    if (interface0 == nullptr || interface0->num_altsetting < 1) {
        return LIREX_RC_FAILURE;
    }
    if (interface0->num_altsetting > 1) {
        krel::log::print(krel::log::Level::Warning,
                         "<WARNING> KREL_DEV Interface[0] contains %d alternate settings.\n",
                         interface0->num_altsetting);
    }
    const libusb_interface_descriptor& setting = interface0->altsetting[0];
    // The loop below reads endpoint[0] and endpoint[1] without further checks, so any other count
    // must be turned away here.
    if (setting.bNumEndpoints != 2) {
        krel::log::print(krel::log::Level::Error,
                         "<ERROR> KREL_DEV Interface[0] contains %d Endpoints, expected : %d\n",
                         setting.bNumEndpoints, 2);
        return LIREX_RC_FAILURE;
    }
    int32_t result = LIREX_RC_SUCCESS;
    Match candidate{device, descriptor, {}, {}};
    bool haveIn = false;
    bool haveOut = false;
    for (int i = 0; i < 2; ++i) {
        // Copied by value because the config descriptor is released when this method returns. The
        // `extra` pointer leads into that descriptor's memory, so it is cleared in the copy.
        libusb_endpoint_descriptor endpoint = setting.endpoint[i];
        endpoint.extra = nullptr;
        endpoint.extra_length = 0;
        const int type = endpoint.bmAttributes & 3;
        // The loop goes on after a wrong type, so both endpoints get logged before the device is
        // rejected.
        if (type != kBulkType) {
            krel::log::print(krel::log::Level::Error,
                             "<ERROR> KREL_DEV Interface[0] Endpoint[%d] = %d, expected %d\n", i, type,
                             kBulkType);
            result = LIREX_RC_FAILURE;
        }
        // The top bit of the address gives the direction: 0x81 is an IN endpoint and 0x02 an OUT
        // endpoint.
        if ((endpoint.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
            candidate.in = endpoint;
            haveIn = true;
        } else {
            candidate.out = endpoint;
            haveOut = true;
        }
    }
    // Two endpoints of one direction would leave the other direction on
    // the control endpoint.
    if (!haveIn || !haveOut) {
        result = LIREX_RC_FAILURE;
    }
    if (result == LIREX_RC_SUCCESS) {
        *match = candidate;
    }
    return result;
}

int32_t LibUsbCPort::open_krel_dev()
{
    if (!m_DeviceList) {
        return LIREX_RC_FAILURE;
    }
    libusb_device_handle* raw = nullptr;
    if (m_Backend.open(m_Match.device, &raw) != 0 || raw == nullptr) {
        return LIREX_RC_FAILURE;
    }
    usb::Handle handle(m_Backend, raw);
    // Not every platform can detach a kernel driver; the claim decides.
    m_Backend.set_auto_detach_kernel_driver(raw, 1);
    usb::ClaimedInterface claimed;
    if (usb::ClaimedInterface::claim(std::move(handle), kInterface, &claimed) != 0) {
        return lirex::ports::kClaimFailed;
    }
    libusb_transfer* transfer = m_Backend.alloc_transfer(0);
    if (transfer == nullptr) {
        return LIREX_RC_EXCEPTION;
    }
    usb::Transfer readTransfer(m_Backend, transfer);
    // A handle in the transfer from the start keeps CancelRead's cancel
    // well defined before the first read has been submitted.
    libusb_fill_bulk_transfer(transfer, raw, m_Match.in.bEndpointAddress, nullptr, 0, read_transfer_cb,
                              nullptr, 0);
    m_Interface = std::move(claimed);
    m_ReadTransfer = std::move(readTransfer);
    if (!m_ModuleSerial) {
        lirex::ports::publish_usb_identity(this, {read_string(raw, m_Match.descriptor.iManufacturer),
                                                  read_string(raw, m_Match.descriptor.iProduct),
                                                  read_string(raw, m_Match.descriptor.iSerialNumber)});
    }
    return LIREX_RC_SUCCESS;
}

// Index 0 is USB's mark for a string the device does not have. A failed read gives the same empty
// result, so callers cannot tell the two apart.
std::string LibUsbCPort::read_string(libusb_device_handle* handle, uint8_t index)
{
    if (index == 0) {
        return "";
    }
    unsigned char text[128] = {};
    const int n = m_Backend.get_string_descriptor_ascii(handle, index, text, sizeof text);
    if (n <= 0) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(text), std::min<size_t>(n, sizeof text - 1));
}

bool LibUsbCPort::serial_is_wanted(const Match& match)
{
    const std::string wanted = m_ModuleSerial ? *m_ModuleSerial : lirex::ports::wanted_usb_serial();
    if (wanted.empty()) {
        return true;
    }
    libusb_device_handle* raw = nullptr;
    if (m_Backend.open(match.device, &raw) != 0 || raw == nullptr) {
        return false;
    }
    const usb::Handle handle(m_Backend, raw);
    return read_string(raw, match.descriptor.iSerialNumber) == wanted;
}

// Leaves m_DeviceList and m_Match in place, unlike ClosePort, so EnumerateDevices can close the
// device and still keep its choice. The read transfer is freed here, so no read may be in
// progress.
int32_t LibUsbCPort::close_krel_dev()
{
    if (is_open()) {
        lirex::ports::withdraw_usb_identity(this);
    }
    // The claim goes first and the handle last; a failed release still
    // closes the device.
    const int released = m_Interface.release();
    m_ReadTransfer.reset();
    return released == 0 ? LIREX_RC_SUCCESS : LIREX_RC_FAILURE;
}

// The context is kept, so the port can be opened again without another library start.
int32_t LibUsbCPort::ClosePort()
{
    const int32_t result = close_krel_dev();
    m_DeviceList.reset();
    m_Match = Match{};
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
    completion->complete();
}

int32_t LibUsbCPort::ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size)
{
    if (!is_open()) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (buffer == nullptr || length == nullptr || size == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *length = 0;
    libusb_transfer* const transfer = m_ReadTransfer.get();
    const int limit_ms = lirex::limits::time_limits().usb_read_ms.load();
    ReadCompletion completion;
    completion.cancelFlag = &m_bCancelRequested;
    const int capacity = static_cast<int>(*size > INT_MAX ? INT_MAX : *size);
    libusb_fill_bulk_transfer(transfer, m_Interface.get(), m_Match.in.bEndpointAddress, buffer, capacity,
                              read_transfer_cb, &completion, static_cast<unsigned int>(limit_ms));

    if (m_bCancelRequested.exchange(false, std::memory_order_acq_rel)) {
        return LIREX_RC_NOT_CONNECTED;
    }
    const int submitted = m_Backend.submit_transfer(transfer);
    if (submitted == LIBUSB_ERROR_NO_DEVICE) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (submitted != 0) {
        return LIREX_RC_FAILURE;
    }

    while (!completion.done()) {
        timeval slice = slice_of(limit_ms);
        const int handled =
            m_Backend.handle_events_timeout_completed(m_Context.get(), &slice, &completion.completed);
        if (handled == 0 || handled == LIBUSB_ERROR_INTERRUPTED) {
            continue;
        }
        // Event handling failed with the transfer still in flight: it
        // points at the caller's buffer and at `completion`, so it is
        // cancelled and its callback awaited before returning.
        completion.internalCancel = true;
        m_Backend.cancel_transfer(transfer);
        while (!completion.done()) {
            timeval retry = slice_of(limit_ms);
            m_Backend.handle_events_timeout_completed(m_Context.get(), &retry, &completion.completed);
        }
    }

    const int actual = transfer->actual_length;
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        *length = actual;
        return LIREX_RC_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        // Bytes that arrived before the limit are still data of the stream.
        if (actual > 0) {
            *length = actual;
            return LIREX_RC_SUCCESS;
        }
        return LIREX_RC_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        if (completion.internalCancel && !completion.cancelRequested) {
            return LIREX_RC_FAILURE;
        }
        return LIREX_RC_NOT_CONNECTED;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_STALL:
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIREX_RC_NOT_CONNECTED;
    default:
        return LIREX_RC_FAILURE;
    }
}

int32_t LibUsbCPort::WritePort(const uint8_t* data, uint32_t length)
{
    return write_internal_bulk(data, length);
}

// Sends the whole packet in one blocking bulk transfer. Empty input is refused here, and a length
// above INT_MAX is too, because libusb counts in int.
int32_t LibUsbCPort::write_internal_bulk(const uint8_t* data, uint32_t length)
{
    if (!is_open()) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (data == nullptr || length == 0 || length > INT_MAX) {
        return LIREX_RC_INVALID_ARG;
    }
    int transferred = 0;
    // libusb takes a mutable buffer for both directions; OUT never writes it.
    const int rc = m_Backend.bulk_transfer(
        m_Interface.get(), m_Match.out.bEndpointAddress, const_cast<unsigned char*>(data),
        static_cast<int>(length), &transferred,
        static_cast<unsigned int>(lirex::limits::time_limits().usb_write_ms.load()));
    if (rc == LIBUSB_ERROR_TIMEOUT) {
        return LIREX_RC_TIMEOUT;
    }
    return rc == 0 ? LIREX_RC_SUCCESS : LIREX_RC_NOT_CONNECTED;
}

void LibUsbCPort::CancelRead()
{
    // Set before the transfer is cancelled, so the callback that the cancel triggers finds the
    // flag and clears it. In the other order the flag could outlast this read and end the next one
    // too. Opening the port does not clear it, so a request made while closed ends the first read
    // after opening.
    m_bCancelRequested.exchange(true, std::memory_order_acq_rel);
    if (m_ReadTransfer) {
        // Fails harmlessly when no read is in flight; the flag then ends
        // the next read.
        m_Backend.cancel_transfer(m_ReadTransfer.get());
    }
}

// Reads all three strings but stores just the serial; the other two serve as a check that the
// device answers. Unlike read_string, a failed read is an error here.
int32_t LibUsbCPort::get_string_descriptors(UsbDeviceRecord* record)
{
    if (!is_open()) {
        return LIREX_RC_NOT_CONNECTED;
    }
    const uint8_t indices[] = {m_Match.descriptor.iManufacturer, m_Match.descriptor.iProduct,
                               m_Match.descriptor.iSerialNumber};
    for (size_t i = 0; i < 3; ++i) {
        const uint8_t index = indices[i];
        // A device without a serial leaves record->serialNumber as the caller had it.
        if (index == 0) {
            continue;
        }
        unsigned char text[128] = {};
        const int n = m_Backend.get_string_descriptor_ascii(m_Interface.get(), index, text, sizeof text);
        if (n < 0) {
            return LIREX_RC_FAILURE;
        }
        if (record != nullptr && i == 2) {
            // At most 127 characters are kept, so with the terminating zero up to 128 bytes are
            // written to serialNumber.
            const size_t count = static_cast<size_t>(n) < sizeof text ? n : sizeof text - 1;
            std::memcpy(record->serialNumber, text, count);
            record->serialNumber[count] = '\0';
        }
    }
    return LIREX_RC_SUCCESS;
}
