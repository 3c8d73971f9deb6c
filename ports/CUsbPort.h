#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/hid_backend.h"
#include "ports/CPort.h"

// The module's USB HID face: vendor KREL_USB_VID, product 0x0004. LRCP
// bytes travel in reports of 64 data bytes behind report number 0; a read
// returns the data of one input report. Reads and writes are bounded by
// 3000 ms. The reader thread calls ReadPort, one thread at a time calls
// WritePort, CancelRead may come from any thread and wakes a waiting read
// at once (or ends the next one); ClosePort runs after the reader has
// stopped. Messages go to the trace hook.
class CUsbPort final : public CPort {
public:
    static constexpr uint16_t kProductId = 0x0004;
    static constexpr size_t kReportBytes = 65;  // report number + 64 data bytes

    CUsbPort();
    explicit CUsbPort(lirex::platform::HidBackend& backend);
    ~CUsbPort() override;

    using CPort::OpenPort;
    int32_t OpenPort() override;
    int32_t ClosePort() override;
    int32_t ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size) override;
    int32_t WritePort(const uint8_t* data, uint32_t length) override;
    // records: UsbDeviceRecord array of maxCount entries.
    int32_t EnumerateDevices(uint32_t maxCount, int32_t* found, void* records) override;
    void CancelRead() override;
    // Set before OpenPort: the port of one module opens only the device
    // with this serial number and leaves the process-wide identity alone.
    // Without it the process-wide choice holds (ports/usb_identity.h).
    void SetModuleSerial(std::string serial) { m_ModuleSerial = std::move(serial); }

private:
    bool SerialWanted(const std::string& serial) const;

    lirex::platform::HidBackend& m_Backend;
    std::optional<std::string> m_ModuleSerial;
    int32_t m_bOpen = 0;
    std::unique_ptr<lirex::platform::HidDevice> m_pDevice;
    lirex::platform::HidReportLengths m_Caps;
};
