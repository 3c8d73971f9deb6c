#include "sim/links/hid_face.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/control/faults.h"
#include "sim/control/module_session.h"
#include "sim/control/virtual_module.h"

namespace lirex::sim {
namespace {

constexpr const char* kPathPrefix = "/dev/hidraw-lirex-sim-";
constexpr size_t kReportData = 64;

std::string path_of(const VirtualModule& module) { return kPathPrefix + std::to_string(module.number()); }

class FaceInterface final : public platform::HidDevice {
public:
    explicit FaceInterface(VirtualModule& module) : m_sink(*this), m_session(m_sink, module) {}
    ~FaceInterface() override { m_session.stop(); }

    bool report_lengths(platform::HidReportLengths* lengths) override
    {
        // The lengths count one report id byte ahead of the data, so 64 data bytes give 65;
        // write() insists on that size and on an id of 0.
        lengths->input = kReportData + 1;
        lengths->output = kReportData + 1;
        return true;
    }

    platform::HidIo read(uint8_t* data, size_t capacity, int timeout_ms, size_t* got) override
    {
        *got = 0;
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return m_cancelled || m_gone || !m_reports.empty(); });
        // A cancel wins over waiting reports, which stay queued, and is used up by one read. One
        // that arrives between reads ends the next read at once.
        if (m_cancelled) {
            m_cancelled = false;
            return platform::HidIo::Cancelled;
        }
        if (!m_reports.empty()) {
            const auto& report = m_reports.front();
            *got = std::min(capacity, report.size());
            // The report is popped whole, so with a capacity of 40 the other 24 bytes are not
            // delivered later.
            std::memcpy(data, report.data(), *got);
            m_reports.pop_front();
            return platform::HidIo::Ok;
        }
        // Reached with an empty queue, so a lost link shows only after the replies already queued
        // have been read.
        return m_gone ? platform::HidIo::Failed : platform::HidIo::TimedOut;
    }

    platform::HidIo write(const uint8_t* report, size_t length, int) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_gone) {
                return platform::HidIo::Failed;
            }
        }
        if (length != kReportData + 1 || report[0] != 0) {
            return platform::HidIo::Failed;
        }
        SessionState state;
        {
            std::lock_guard feeding(m_feedMutex);
            state = m_session.feed(std::span<const uint8_t>(report + 1, kReportData));
        }
        // The write that triggers the loss still returns Ok, as its bytes were taken; later writes
        // fail.
        if (state == SessionState::LinkLost) {
            std::lock_guard lock(m_mutex);
            m_gone = true;
            m_changed.notify_all();
        }
        return platform::HidIo::Ok;
    }

    void cancel() override
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        m_changed.notify_all();
    }

private:
    class Sink final : public ByteSink {
    public:
        explicit Sink(FaceInterface& owner) : m_owner(owner) {}
        void send(std::span<const uint8_t> bytes) override { m_owner.queue_reports(bytes); }

    private:
        FaceInterface& m_owner;
    };

    void queue_reports(std::span<const uint8_t> bytes)
    {
        std::lock_guard lock(m_mutex);
        for (size_t offset = 0; offset < bytes.size(); offset += kReportData) {
            std::vector<uint8_t> report(kReportData, 0);
            // A 70-byte reply gives two reports, the second with 6 data bytes and 58 zeros.
            const size_t n = std::min(kReportData, bytes.size() - offset);
            std::memcpy(report.data(), bytes.data() + offset, n);
            m_reports.push_back(std::move(report));
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_reports;
    bool m_cancelled = false;
    bool m_gone = false;
    std::mutex m_feedMutex;
    // Declared after the queue and its mutex, and before the session that refers to it:
    // destruction runs in reverse, so the session goes first while its sink still works.
    Sink m_sink;
    ModuleSession m_session;
};

class HidFace final : public platform::HidBackend {
public:
    bool enumerate(std::vector<platform::HidInterfaceInfo>* interfaces) override
    {
        interfaces->clear();
        const uint32_t modules = installed_modules();
        for (uint32_t i = 0; i < modules; ++i) {
            VirtualModule& module = module_at(i);
            if (module.faults().hid_face_absent()) {
                continue;
            }
            platform::HidInterfaceInfo info;
            info.path = path_of(module);
            info.vendorId = KREL_USB_VID;
            info.productId = 0x0004;
            info.version = 0x0100;
            info.serial = module.serial();
            info.usb_port_path = module.usb_port_path();
            interfaces->push_back(std::move(info));
        }
        return true;
    }

    std::unique_ptr<platform::HidDevice> open(const std::string& path) override
    {
        const uint32_t modules = installed_modules();
        for (uint32_t i = 0; i < modules; ++i) {
            VirtualModule& module = module_at(i);
            if (path == path_of(module)) {
                if (module.faults().hid_face_absent()) {
                    return nullptr;
                }
                return std::make_unique<FaceInterface>(module);
            }
        }
        return nullptr;
    }
};

}  // namespace

platform::HidBackend& hid_face()
{
    // Never destroyed, like the USB bulk face.
    static HidFace& face = *new HidFace();
    return face;
}

}  // namespace lirex::sim
