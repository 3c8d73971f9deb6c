#include "ports/CUsbPort.h"
#include "ports/usb_identity.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/trace.h"
#include "platform/time_limits.h"

namespace {

constexpr uint16_t kVendorId = KREL_USB_VID;

// Loaded anew for each transfer, so a changed limit takes effect from the next read or write.
int hid_ms() { return lirex::limits::time_limits().hid_ms.load(); }

// The report buffers hold 65 bytes; a device whose reports do not fit, or
// that carries no data byte, is not the module.
bool usable(const lirex::platform::HidReportLengths& caps)
{
    return caps.input >= 2 && caps.input <= CUsbPort::kReportBytes && caps.output >= 2 &&
           caps.output <= CUsbPort::kReportBytes;
}

}  // namespace

CUsbPort::CUsbPort() : CUsbPort(lirex::platform::current_hid_backend()) {}

CUsbPort::CUsbPort(lirex::platform::HidBackend& backend) : m_Backend(backend) {}

CUsbPort::~CUsbPort()
{
    if (m_bOpen != 0) {
        ClosePort();
    }
}

bool CUsbPort::SerialWanted(const std::string& serial) const
{
    return m_ModuleSerial ? *m_ModuleSerial == serial : lirex::ports::usb_serial_wanted(serial);
}

int32_t CUsbPort::OpenPort()
{
    static const char* const kName = "CUsbPort::OpenPort";
    if (m_pDevice) {
        return LIREX_RC_ALREADY_OPEN;
    }
    std::vector<lirex::platform::HidInterfaceInfo> interfaces;
    if (!m_Backend.enumerate(&interfaces)) {
        TraceHook("<ERROR> %s :Getting device information failed.\r\n", kName);
        return LIREX_RC_FAILURE;
    }
    for (size_t index = 0; index < interfaces.size() && m_bOpen == 0; ++index) {
        const auto& info = interfaces[index];
        TraceHook("<INFO> %s: Getting details of Device: %d\n", kName, static_cast<int>(index));
        std::unique_ptr<lirex::platform::HidDevice> device = m_Backend.open(info.path);
        if (!device) {
            TraceHook("<ERROR> %s : Device open failed.\r\n", kName);
            continue;
        }
        if (info.vendorId != kVendorId || info.productId != kProductId) {
            TraceHook("<ERROR> %s: Vendor ID mismatch.\r\n", kName);
            continue;  // closed as `device` goes
        }
        if (!SerialWanted(info.serial)) {
            continue;  // another module than the one asked for
        }
        lirex::platform::HidReportLengths caps;
        if (!device->report_lengths(&caps) || !usable(caps)) {
            TraceHook("<ERROR> %s: Report lengths not supported.\r\n", kName);
            continue;
        }
        m_pDevice = std::move(device);
        m_Caps = caps;
        m_bOpen = 1;
        if (!m_ModuleSerial) {
            lirex::ports::publish_usb_identity(this, {"", "", info.serial});
        }
        TraceHook("<INFO> %s : Device detected.", kName);
        TraceHook("<INFO> %s : VendorID = 0x%X, ProductID = 0x%X, VersionNumber = 0x%X\n", kName,
                  info.vendorId, info.productId, info.version);
    }
    if (m_bOpen != 0) {
        return LIREX_RC_SUCCESS;
    }
    TraceHook("<INFO> %s: No Lirex device connected.\r\n", kName);
    return LIREX_RC_NOT_CONNECTED;
}

int32_t CUsbPort::ClosePort()
{
    // Closing a port that is not open is reported as a failure, which is why the destructor tests
    // m_bOpen first.
    if (m_bOpen == 0) {
        return LIREX_RC_FAILURE;
    }
    m_pDevice.reset();
    m_Caps = {};
    lirex::ports::withdraw_usb_identity(this);
    TraceHook("<INFO> %s :Device closed.", "CUsbPort::ClosePort");
    m_bOpen = 0;
    return LIREX_RC_SUCCESS;
}

int32_t CUsbPort::WritePort(const uint8_t* data, uint32_t length)
{
    if (!m_pDevice) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (data == nullptr && length > 0) {
        return LIREX_RC_INVALID_ARG;
    }
    // With an output length of 65 this is 64, so 130 bytes travel as chunks of 64, 64 and 2.
    const size_t perReport = m_Caps.output - 1;
    int32_t result = LIREX_RC_FAILURE;
    size_t offset = 0;
    // A packet of n bytes takes ceil(n / 64) reports, and length 0 one.
    do {
        // Made afresh and zero-filled for each report: byte 0 stays the report number 0, and a
        // short last chunk is padded with zeros, since the full m_Caps.output bytes are written
        // each time.
        uint8_t report[kReportBytes] = {};
        const size_t chunk = length - offset < perReport ? length - offset : perReport;
        // Length 0 may come with a null `data`, which must not reach memcpy.
        if (chunk > 0) {
            std::memcpy(report + 1, data + offset, chunk);
        }
        switch (m_pDevice->write(report, m_Caps.output, hid_ms())) {
        case lirex::platform::HidIo::Ok: result = 0; break;
        case lirex::platform::HidIo::TimedOut: result = LIREX_RC_NOT_CONNECTED; break;
        default:
            TraceHook("<ERROR> %s :Error in writing.", "CUsbPort::WritePort");
            result = LIREX_RC_NOT_CONNECTED;
            break;
        }
        offset += chunk;
    } while (offset < length);
    return result;
}

int32_t CUsbPort::ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size)
{
    static const char* const kName = "CUsbPort::ReadPort";
    if (!m_pDevice) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (buffer == nullptr || length == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *length = 0;
    uint8_t data[kReportBytes] = {};
    size_t got = 0;
    // Asks for the data bytes without the report number, hence the minus 1; the result fits `data`
    // because usable() limits the input length to 65.
    switch (m_pDevice->read(data, m_Caps.input - 1, hid_ms(), &got)) {
    case lirex::platform::HidIo::Ok:
        // The report has already been taken from the device, so its bytes are lost to the caller
        // and *length stays 0. With *size 32 and 64 bytes received, nothing is copied. A null
        // `size` skips the check, and the buffer must then hold a whole report.
        if (size != nullptr && got > *size) {
            return lirex::ports::kPacketTooLarge;
        }
        std::memcpy(buffer, data, got);
        *length = static_cast<int32_t>(got);
        return LIREX_RC_SUCCESS;
    case lirex::platform::HidIo::TimedOut:
        TraceHook("<ERROR> %s :Usb Read Timeout!", kName);
        return LIREX_RC_TIMEOUT;
    case lirex::platform::HidIo::Cancelled:
        TraceHook("<ERROR> %s :GetOverlappedResult() error: %d", kName, ECANCELED);
        return LIREX_RC_NOT_CONNECTED;
    default:
        TraceHook("<ERROR> %s :ReadFile error.", kName);
        return LIREX_RC_NOT_CONNECTED;
    }
}

void CUsbPort::CancelRead()
{
    if (m_pDevice) {
        m_pDevice->cancel();
    }
}

// Lists interfaces by vendor alone, so a product that OpenPort would reject can appear here. No
// device is opened. When nothing is recorded, which includes a maxCount of 0, the result is
// LIREX_RC_NOT_CONNECTED.
int32_t CUsbPort::EnumerateDevices(uint32_t maxCount, int32_t* found, void* records)
{
    if (found == nullptr || records == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *found = 0;
    std::vector<lirex::platform::HidInterfaceInfo> interfaces;
    if (!m_Backend.enumerate(&interfaces)) {
        return LIREX_RC_FAILURE;
    }
    auto* out = static_cast<UsbDeviceRecord*>(records);
    for (const auto& info : interfaces) {
        // Tested before the record is written, so at most maxCount entries are touched.
        if (static_cast<uint32_t>(*found) >= maxCount) {
            break;
        }
        if (info.vendorId != kVendorId) {
            continue;
        }
        UsbDeviceRecord& record = out[*found];
        record.productId = info.productId;
        // A missing serial is recorded as the text NULL. The conditional yields a temporary
        // string, which the const reference keeps alive to the end of the loop pass.
        const std::string& serial = info.serial.empty() ? std::string("NULL") : info.serial;
        // Longer serials are cut to leave room for the terminating zero.
        const size_t n = serial.size() < sizeof record.serialNumber
                             ? serial.size()
                             : sizeof record.serialNumber - 1;
        std::memcpy(record.serialNumber, serial.data(), n);
        record.serialNumber[n] = '\0';
        ++*found;
    }
    return *found == 0 ? LIREX_RC_NOT_CONNECTED : LIREX_RC_SUCCESS;
}
