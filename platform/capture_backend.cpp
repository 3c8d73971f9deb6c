/*
 * Supplies the clock readings, format identifiers and backend choice that capture code shares. The
 * selected backend is one atomic pointer, and null in it stands for the V4L2 backend.
 */
#include "platform/capture_backend.h"

#include <atomic>
#include <ctime>

namespace lirex::platform {
namespace {

std::atomic<CaptureBackend*> g_selected{nullptr};

int64_t clock_ns(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    // The seconds are widened before the multiplication, so it runs in 64 bits.
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int64_t monotonic_now_ns() { return clock_ns(CLOCK_MONOTONIC); }

FrameStamp stamp_of(uint64_t sequence, int64_t monotonic_ns)
{
    // The offset between the clocks, read as close together as possible;
    // it moves only when the system time is set.
    const int64_t mono = clock_ns(CLOCK_MONOTONIC);
    const int64_t real = clock_ns(CLOCK_REALTIME);
    // With mono 500, real 1700 and a frame at 480, the offset 1200 gives a real time of 1680.
    return FrameStamp{sequence, monotonic_ns, monotonic_ns + (real - mono)};
}

Guid fourcc_subtype(uint32_t fourcc)
{
    Guid guid{0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x32595559 fills the field with 59 55 59 32.
        guid[i] = static_cast<uint8_t>(fourcc >> (8 * i));
    }
    return guid;
}

uint32_t guid_first_field(const Guid& guid)
{
    return static_cast<uint32_t>(guid[0]) | static_cast<uint32_t>(guid[1]) << 8 |
           static_cast<uint32_t>(guid[2]) << 16 | static_cast<uint32_t>(guid[3]) << 24;
}

CaptureBackend& current_capture_backend()
{
    // Acquire pairs with the release store, so the backend's setup before selection is visible
    // here.
    CaptureBackend* selected = g_selected.load(std::memory_order_acquire);
    return selected != nullptr ? *selected : v4l2_capture_backend();
}

void select_capture_backend(CaptureBackend* backend)
{
    g_selected.store(backend, std::memory_order_release);
}

}  // namespace lirex::platform
