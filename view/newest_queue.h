#pragma once

#include <cstddef>
#include <deque>
#include <utility>

namespace lirex::view {

// A queue that never grows beyond its capacity: a push into a full queue
// drops the oldest entry, so a reader that falls behind gets the newest
// entries and loses old ones, and the writer never waits. Not locked: one
// thread owns it (the server's network thread).
template <typename T>
class NewestQueue {
public:
    explicit NewestQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Returns how many entries were dropped to make room (0 or 1).
    size_t push(T value)
    {
        size_t dropped = 0;
        if (items_.size() == capacity_) {
            items_.pop_front();
            dropped = 1;
        }
        items_.push_back(std::move(value));
        return dropped;
    }
    bool empty() const { return items_.empty(); }
    // Oldest first.
    const std::deque<T>& items() const { return items_; }
    size_t size() const { return items_.size(); }
    T pop()
    {
        T v = std::move(items_.front());
        items_.pop_front();
        return v;
    }
    // Drops every entry that matches; returns how many.
    template <typename Pred>
    size_t remove_if(Pred pred)
    {
        size_t n = 0;
        for (auto it = items_.begin(); it != items_.end();) {
            if (pred(*it)) {
                it = items_.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }

private:
    size_t capacity_;
    std::deque<T> items_;
};

}  // namespace lirex::view
