/*
 * Converts between a signed 64-bit nanosecond count and the seconds and nanoseconds of a ROS 2
 * stamp.
 */
#include "bus/ros2_messages.h"

#include <limits>

namespace lirex::bus {

Time time_of(int64_t realtime_ns)
{
    constexpr int64_t kBillion = 1'000'000'000;
    int64_t sec = realtime_ns / kBillion;
    int64_t nsec = realtime_ns % kBillion;
    // Integer division truncates toward zero: -1 ns gives sec 0 and nsec -1, which becomes sec -1
    // and nsec 999,999,999.
    if (nsec < 0) {
        nsec += kBillion;
        --sec;
    }
    if (sec > std::numeric_limits<int32_t>::max()) {
        return {std::numeric_limits<int32_t>::max(), static_cast<uint32_t>(kBillion - 1)};
    }
    if (sec < std::numeric_limits<int32_t>::min()) {
        return {std::numeric_limits<int32_t>::min(), 0};
    }
    return {static_cast<int32_t>(sec), static_cast<uint32_t>(nsec)};
}

int64_t nanoseconds_of(const Time& time)
{
    return int64_t{time.sec} * 1'000'000'000 + time.nanosec;
}

}  // namespace lirex::bus
