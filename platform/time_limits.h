#pragma once

#include "platform/internal_export.h"

#include <atomic>
#include <chrono>

namespace lirex::limits {

// The library's time limits, as designed.
namespace defaults {
inline constexpr int queue_wait_ms = 1000;   // one wait on a reply queue
inline constexpr int reply_attempts = 128;   // queue waits before a command times out
inline constexpr int drain_attempts = 20;    // stale replies drained before a send
inline constexpr int reader_stop_ms = 500;   // join of a reader thread
inline constexpr int serial_write_ms = 3000;
inline constexpr int serial_read_ms = 5000;
inline constexpr int usb_read_ms = 400;
inline constexpr int usb_write_ms = 3000;
inline constexpr int hid_ms = 3000;
inline constexpr int bluetooth_ms = 3000;
inline constexpr int frame_wait_ms = 1000;   // wait for a ToF frame
inline constexpr int udp_ms = 1000;          // UDP socket receive and send time-outs
}  // namespace defaults

// The limits in force. Library code reads them here; only the test seam
// (time_limits_test_seam.h) changes them, and no export does.
struct TimeLimits {
    std::atomic<int> queue_wait_ms{defaults::queue_wait_ms};
    std::atomic<int> reply_attempts{defaults::reply_attempts};
    std::atomic<int> drain_attempts{defaults::drain_attempts};
    std::atomic<int> reader_stop_ms{defaults::reader_stop_ms};
    std::atomic<int> serial_write_ms{defaults::serial_write_ms};
    std::atomic<int> serial_read_ms{defaults::serial_read_ms};
    std::atomic<int> usb_read_ms{defaults::usb_read_ms};
    std::atomic<int> usb_write_ms{defaults::usb_write_ms};
    std::atomic<int> hid_ms{defaults::hid_ms};
    std::atomic<int> bluetooth_ms{defaults::bluetooth_ms};
    std::atomic<int> frame_wait_ms{defaults::frame_wait_ms};
    std::atomic<int> udp_ms{defaults::udp_ms};

    void restore_defaults();
};

LIREX_PLATFORM_EXPORT TimeLimits& time_limits();

inline std::chrono::milliseconds ms(const std::atomic<int>& value)
{
    return std::chrono::milliseconds(value.load(std::memory_order_relaxed));
}

}  // namespace lirex::limits
