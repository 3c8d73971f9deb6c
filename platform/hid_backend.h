#pragma once

#include "platform/internal_export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lirex::platform {

// One HID interface present in the system.
struct HidInterfaceInfo {
    std::string path;  // what open() takes, e.g. /dev/hidraw3
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t version = 0;
    std::string serial;  // empty when the device has none
    // The USB port path of the device ("<bus>-<port>[.<port>...]"); empty
    // when unknown.
    std::string usb_port_path;
};

// Report lengths as the port counts them: the report-id byte included.
struct HidReportLengths {
    size_t input = 0;
    size_t output = 0;
};

enum class HidIo { Ok, TimedOut, Cancelled, Failed };

// One open HID interface. read() and write() may run on two threads at
// once; cancel() may be called from any thread.
class HidDevice {
public:
    virtual ~HidDevice() = default;

    virtual bool report_lengths(HidReportLengths* lengths) = 0;
    // One input report's data bytes, without a report-id byte, waiting at
    // most timeout_ms. A cancel() before or during the wait ends it with
    // Cancelled and is consumed by it.
    virtual HidIo read(uint8_t* data, size_t capacity, int timeout_ms, size_t* got) = 0;
    // One output report; report[0] is the report number (0 for the module).
    virtual HidIo write(const uint8_t* report, size_t length, int timeout_ms) = 0;
    virtual void cancel() = 0;

protected:
    HidDevice() = default;
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;
};

// The HID calls the HID port makes: list the present interfaces, open one.
class HidBackend {
public:
    virtual ~HidBackend() = default;

    // False when the system's device list cannot be read.
    virtual bool enumerate(std::vector<HidInterfaceInfo>* interfaces) = 0;
    // Null when the interface cannot be opened.
    virtual std::unique_ptr<HidDevice> open(const std::string& path) = 0;

protected:
    HidBackend() = default;
    HidBackend(const HidBackend&) = delete;
    HidBackend& operator=(const HidBackend&) = delete;
};

// The backend new HID ports use; see select_usb_backend for the rules.
HidBackend& current_hid_backend();
LIREX_PLATFORM_EXPORT void select_hid_backend(HidBackend* backend);
// The real backend: hidraw nodes found through libudev.
HidBackend& hidraw_hid_backend();

}  // namespace lirex::platform
