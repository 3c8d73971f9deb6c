/*
 * Passes frames between threads through a mutex-guarded deque, with a condition variable to wake
 * waiting takers. Changes to the deque happen under the lock, and its new length is then copied to
 * an atomic that size() reads. Frames that are skipped go through note_untaken, whose running
 * tally the next successful take attaches to its frame and resets.
 */
#include "toflib/FrameQueue.h"

namespace krel::toflib {

void FrameQueue::note_untaken(uint64_t count)
{
    untaken_since_take_ += count;
    untaken_.fetch_add(count, std::memory_order_relaxed);
}

void FrameQueue::push(Frame frame)
{
    {
        std::lock_guard lock(mutex_);
        // With 8 frames queued, one is dropped and the new one brings the length back to 8.
        while (frames_.size() >= kCapacity) {
            frames_.pop_front();
            dropped_.fetch_add(1, std::memory_order_relaxed);
            note_untaken(1);
        }
        frames_.push_back(std::move(frame));
        count_.store(frames_.size(), std::memory_order_relaxed);
    }
    ready_.notify_one();
}

std::optional<Frame> FrameQueue::take(std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !frames_.empty() || ended_; });
    if (frames_.empty()) {
        return std::nullopt;
    }
    std::optional<Frame> frame(std::move(frames_.front()));
    frames_.pop_front();
    // If take_latest passed over three frames since the last take, this frame carries 3.
    frame->set_dropped_before(untaken_since_take_);
    untaken_since_take_ = 0;
    count_.store(frames_.size(), std::memory_order_relaxed);
    return frame;
}

std::optional<Frame> FrameQueue::take_latest(std::chrono::milliseconds wait)
{
    {
        std::lock_guard lock(mutex_);
        while (frames_.size() > 1) {
            frames_.pop_front();
            note_untaken(1);
        }
        count_.store(frames_.size(), std::memory_order_relaxed);
    }
    return take(wait);
}

void FrameQueue::end()
{
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ready_.notify_all();
}

void FrameQueue::resume()
{
    std::lock_guard lock(mutex_);
    ended_ = false;
}

void FrameQueue::clear()
{
    // Declared outside the locked block so that the frames are destroyed after the mutex is
    // released.
    std::deque<Frame> freed;
    {
        std::lock_guard lock(mutex_);
        freed.swap(frames_);
        count_.store(0, std::memory_order_relaxed);
        note_untaken(freed.size());
    }
}

}  // namespace krel::toflib
