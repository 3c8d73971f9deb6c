#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "toflib/Frame.h"

namespace krel::toflib {

// Captured frames, oldest first. The capture thread pushes, readers take.
// At most kCapacity frames are kept: a push beyond that drops the oldest.
// Every frame that leaves without being taken (dropped at the bound, passed
// over by take_latest, discarded by clear) is counted, and the next frame
// taken carries that count as its dropped_before.
class FrameQueue {
public:
    static constexpr size_t kCapacity = 8;

    void push(Frame frame);
    // The front frame, waiting up to `wait` for one when the queue is empty.
    std::optional<Frame> take(std::chrono::milliseconds wait);
    // The newest frame; every older one is freed. Waits up to `wait` when
    // the queue is empty.
    std::optional<Frame> take_latest(std::chrono::milliseconds wait);
    void clear();
    // After end(), a take that finds the queue empty returns at once
    // instead of waiting, and waiting takes are woken: no frame will come
    // (the bridge is gone). The frames already queued are still taken.
    // resume() makes takes wait again.
    void end();
    void resume();
    // Read without the lock; may be stale.
    size_t size() const { return count_.load(std::memory_order_relaxed); }
    // Frames dropped at the bound since construction.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Frames that left untaken since construction, for any reason.
    uint64_t untaken() const { return untaken_.load(std::memory_order_relaxed); }

private:
    void note_untaken(uint64_t count);  // with mutex_ held

    std::deque<Frame> frames_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::atomic<size_t> count_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> untaken_{0};
    uint64_t untaken_since_take_ = 0;  // under mutex_
    bool ended_ = false;               // under mutex_
};

}  // namespace krel::toflib
