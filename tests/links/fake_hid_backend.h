/*
 * Simulates HID devices by sharing one FakeHidState per interface between the test and the devices
 * opened on it. FakeHidBackend lists its entries and opens a FakeHidDevice on the matching one;
 * its reads sleep on the state's condition variable, and its writes are stored for the test to
 * inspect. A test that changes input or gone during a read must hold mutex and then notify
 * changed, or the read may sleep on to its limit.
 */
#pragma once

// HID interfaces in memory behind the HidBackend seam: input reports queued
// by the test, output reports recorded, reads that honour their limit and
// wake on cancel, unplugging, and a count of the devices still open.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/hid_backend.h"

namespace lirex::test {

class FakeHidBackend;

struct FakeHidState {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<uint8_t>> input;
    std::vector<std::vector<uint8_t>> output;
    bool cancelled = false;
    bool gone = false;
    // True while a read waits, so a test can check under mutex that its reader has arrived.
    bool reading = false;
    platform::HidReportLengths lengths{65, 65};
};

class FakeHidDevice final : public platform::HidDevice {
public:
    // live points into the backend that opened the device, so the backend must outlive it.
    FakeHidDevice(std::shared_ptr<FakeHidState> state, int* live)
        : m_state(std::move(state)), m_live(live)
    {
        ++*m_live;
    }
    ~FakeHidDevice() override { --*m_live; }

    bool report_lengths(platform::HidReportLengths* lengths) override
    {
        *lengths = m_state->lengths;
        return true;
    }
    platform::HidIo read(uint8_t* data, size_t capacity, int timeout_ms, size_t* got) override
    {
        std::unique_lock lock(m_state->mutex);
        m_state->reading = true;
        // The condition is checked before sleeping, so a queued report or pending cancel returns
        // at once, even with a limit of 0.
        const bool woken = m_state->changed.wait_for(
            lock, std::chrono::milliseconds(timeout_ms),
            [&] { return m_state->cancelled || m_state->gone || !m_state->input.empty(); });
        m_state->reading = false;
        *got = 0;
        if (!woken) {
            return platform::HidIo::TimedOut;
        }
        if (m_state->cancelled) {
            // One cancel ends one read. Set while no read waits, it ends the next one; queued
            // reports stay queued.
            m_state->cancelled = false;
            return platform::HidIo::Cancelled;
        }
        // Comes before the queue: reports still queued at an unplug are not delivered.
        if (m_state->gone) {
            return platform::HidIo::Failed;
        }
        auto report = std::move(m_state->input.front());
        // The whole report leaves the queue: of 65 bytes read with a capacity of 10, 55 are lost.
        m_state->input.pop_front();
        *got = std::min(report.size(), capacity);
        std::copy_n(report.begin(), *got, data);
        return platform::HidIo::Ok;
    }
    platform::HidIo write(const uint8_t* report, size_t length, int) override
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->gone) {
            return platform::HidIo::Failed;
        }
        m_state->output.emplace_back(report, report + length);
        return platform::HidIo::Ok;
    }
    void cancel() override
    {
        std::lock_guard lock(m_state->mutex);
        m_state->cancelled = true;
        m_state->changed.notify_all();
    }

private:
    std::shared_ptr<FakeHidState> m_state;
    int* m_live;
};

class FakeHidBackend final : public platform::HidBackend {
public:
    struct Entry {
        platform::HidInterfaceInfo info;
        bool openable = true;
        std::shared_ptr<FakeHidState> state = std::make_shared<FakeHidState>();
    };

    std::vector<Entry> interfaces;
    bool failEnumerate = false;
    int opens = 0;
    int live = 0;  // devices open now

    // The reference holds until the next add, which may move the entries; a copy of its state
    // pointer stays valid.
    Entry& add(uint16_t vendor, uint16_t product, std::string serial = {})
    {
        Entry e;
        e.info.path = "/dev/hidraw" + std::to_string(interfaces.size());
        e.info.vendorId = vendor;
        e.info.productId = product;
        e.info.version = 0x0100;
        e.info.serial = std::move(serial);
        interfaces.push_back(std::move(e));
        return interfaces.back();
    }

    bool enumerate(std::vector<platform::HidInterfaceInfo>* out) override
    {
        if (failEnumerate) {
            return false;
        }
        out->clear();
        for (const auto& e : interfaces) {
            out->push_back(e.info);
        }
        return true;
    }
    std::unique_ptr<platform::HidDevice> open(const std::string& path) override
    {
        for (auto& e : interfaces) {
            // An entry that is not openable is still listed by enumerate. Two opens of one path
            // share a state and compete for its reports.
            if (e.info.path == path && e.openable) {
                ++opens;
                return std::make_unique<FakeHidDevice>(e.state, &live);
            }
        }
        return nullptr;
    }
};

}  // namespace lirex::test
