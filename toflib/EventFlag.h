#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace krel::toflib {

// Wakes the streaming worker. A set before the wait begins is not lost; a
// wait consumes the bits it waited for, so each set ends at most one wait.
class EventFlag {
public:
    void set(int32_t bits);
    // Blocks until every bit of `bits` is set, then clears them.
    void wait(int32_t bits);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int32_t> bits_{0};
};

}  // namespace krel::toflib
