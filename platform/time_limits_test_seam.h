#pragma once

// Internal test seam: tests shorten the library's waits so the suite runs
// in minutes. Never included by library code or installed.

#include "platform/time_limits.h"

namespace lirex::limits::test {

// Shortens the waits for the lifetime of the object (each wait divided by
// `divisor`, the reply attempts cut to `reply_attempts`) and restores the
// library's values afterwards.
class ScopedShortLimits {
public:
    explicit ScopedShortLimits(int divisor = 20, int reply_attempts = 4)
    {
        auto& l = time_limits();
        l.queue_wait_ms = defaults::queue_wait_ms / divisor;
        l.reply_attempts = reply_attempts;
        l.reader_stop_ms = defaults::reader_stop_ms;
        l.serial_write_ms = defaults::serial_write_ms / divisor;
        l.serial_read_ms = defaults::serial_read_ms / divisor;
        l.usb_read_ms = defaults::usb_read_ms / divisor;
        l.usb_write_ms = defaults::usb_write_ms / divisor;
        l.hid_ms = defaults::hid_ms / divisor;
        l.bluetooth_ms = defaults::bluetooth_ms / divisor;
        l.frame_wait_ms = defaults::frame_wait_ms / divisor;
    }
    ~ScopedShortLimits() { time_limits().restore_defaults(); }
    ScopedShortLimits(const ScopedShortLimits&) = delete;
    ScopedShortLimits& operator=(const ScopedShortLimits&) = delete;
};

// Sets the frame wait alone for the lifetime of the object, for tests that
// need a wait longer than the test so that only a wake-up can end it.
class ScopedFrameWait {
public:
    explicit ScopedFrameWait(int ms) : saved_(time_limits().frame_wait_ms.load()) { time_limits().frame_wait_ms = ms; }
    ~ScopedFrameWait() { time_limits().frame_wait_ms = saved_; }
    ScopedFrameWait(const ScopedFrameWait&) = delete;
    ScopedFrameWait& operator=(const ScopedFrameWait&) = delete;

private:
    int saved_;
};

}  // namespace lirex::limits::test
