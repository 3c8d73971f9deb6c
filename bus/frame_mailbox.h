#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace lirex::bus {

// A mailbox of one: the producer never waits, a newer value replaces one
// the consumer has not taken yet. This is what keeps a slow network from
// stalling acquisition: the publisher always gets the latest frame and the
// ones it had no time for are dropped, not queued.
template <typename T>
class Mailbox {
public:
    // Returns true when the value replaced one that was never taken.
    // After close() the value is discarded: the consumer is ending.
    bool put(T value)
    {
        bool replaced = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return false;
            }
            replaced = slot_.has_value();
            slot_ = std::move(value);
        }
        ready_.notify_one();
        return replaced;
    }

    // Waits for a value; nullopt once the mailbox is closed and empty (a
    // value left before close() is still handed out).
    std::optional<T> take()
    {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closed_ || slot_.has_value(); });
        return std::exchange(slot_, std::nullopt);
    }

    // Wakes the consumer once the last value is taken.
    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> slot_;
    bool closed_ = false;
};

}  // namespace lirex::bus
