#pragma once

// Frames made up for the bus's tests: every value depends on the sequence
// number and the pixel, so a frame published in place of another, or a
// value moved, shows.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "bus/bus_frame.h"
#include "bus/frame_source.h"

namespace lirex::bus::testing {

inline BusFrame synthetic_frame(uint64_t sequence, uint32_t lines = 6, uint32_t pulses = 10)
{
    BusFrame f;
    f.sequence = sequence;
    f.monotonic_ns = 5'000'000'000 + static_cast<int64_t>(sequence) * 33'333'333;
    f.realtime_ns = 1'766'500'000'000'000'000 + static_cast<int64_t>(sequence) * 33'333'333;
    f.lines = lines;
    f.pulses = pulses;
    const size_t pixels = f.pixels();
    f.xyzi.resize(pixels * 4);
    f.range.resize(pixels);
    f.intensity.resize(pixels);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < pixels; ++i) {
        // Every seventh pixel has no range.
        const bool valid = (i + sequence) % 7 != 0;
        f.xyzi[i * 4 + 0] = valid ? static_cast<float>(i % pulses) * 0.01f - 0.05f : nan;
        f.xyzi[i * 4 + 1] = valid ? static_cast<float>(i / pulses) * 0.02f : nan;
        f.xyzi[i * 4 + 2] = valid ? 0.5f + static_cast<float>(sequence % 100) * 0.001f + i * 0.0001f : nan;
        f.xyzi[i * 4 + 3] = static_cast<float>((i * 3 + sequence) % 4096);
        f.range[i] = valid ? static_cast<uint16_t>(300 + i % 97) : 0;
        f.intensity[i] = static_cast<uint16_t>((i * 3 + sequence) % 4096);
    }
    return f;
}

// Gives `count` synthetic frames as fast as they are asked for, then ends;
// the parts not wanted are left out, as the library's source leaves them.
// A test may hold a frame back until what it waits for has happened:
// before_frame(n) runs before frame n is made.
class CountingSource : public FrameSource {
public:
    CountingSource(uint64_t count, uint32_t lines = 6, uint32_t pulses = 10,
                   std::function<void(uint64_t)> before_frame = {})
        : count_(count), lines_(lines), pulses_(pulses), before_frame_(std::move(before_frame))
    {
    }
    Result next(std::chrono::milliseconds, std::shared_ptr<BusFrame>& frame, const FrameContents& wanted) override
    {
        if (before_frame_ && next_ < count_) {
            before_frame_(next_);
        }
        std::lock_guard lock(mutex_);
        if (next_ >= count_) {
            drained_ = true;
            changed_.notify_all();
            return Result::Ended;
        }
        frame = std::make_shared<BusFrame>(synthetic_frame(next_++, lines_, pulses_));
        if (!wanted.points) {
            frame->xyzi.clear();
        }
        if (!wanted.images) {
            frame->range.clear();
            frame->intensity.clear();
        }
        return Result::Frame;
    }

    // Whether every frame was asked for and the end reported, within timeout.
    bool wait_drained(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return drained_; });
    }

private:
    uint64_t count_;
    uint32_t lines_, pulses_;
    std::function<void(uint64_t)> before_frame_;
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t next_ = 0;
    bool drained_ = false;
};

}  // namespace lirex::bus::testing
