/*
 * Sets and awaits bits under one mutex, so no set slips between a waiter's check and its sleep.
 */
#include "toflib/EventFlag.h"

namespace krel::toflib {

void EventFlag::set(int32_t bits)
{
    std::lock_guard lock(mutex_);
    bits_.fetch_or(bits);
    changed_.notify_all();
}

void EventFlag::wait(int32_t bits)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return (bits_.load() & bits) == bits; });
    bits_.fetch_and(~bits);
}

}  // namespace krel::toflib
