/*
 * Holds the process-wide time limits and can set them back to their defaults.
 */
#include "platform/time_limits.h"

namespace lirex::limits {

void TimeLimits::restore_defaults()
{
    // Each store is atomic by itself, but the group is not: a concurrent reader may see old and
    // new limits mixed.
    queue_wait_ms = defaults::queue_wait_ms;
    reply_attempts = defaults::reply_attempts;
    drain_attempts = defaults::drain_attempts;
    reader_stop_ms = defaults::reader_stop_ms;
    serial_write_ms = defaults::serial_write_ms;
    serial_read_ms = defaults::serial_read_ms;
    usb_read_ms = defaults::usb_read_ms;
    usb_write_ms = defaults::usb_write_ms;
    hid_ms = defaults::hid_ms;
    bluetooth_ms = defaults::bluetooth_ms;
    frame_wait_ms = defaults::frame_wait_ms;
    udp_ms = defaults::udp_ms;
}

TimeLimits& time_limits()
{
    static TimeLimits limits;
    return limits;
}

}  // namespace lirex::limits
