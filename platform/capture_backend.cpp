#include "platform/capture_backend.h"

#include <atomic>

namespace lirex::platform {
namespace {

std::atomic<CaptureBackend*> g_selected{nullptr};

}  // namespace

Guid fourcc_subtype(uint32_t fourcc)
{
    Guid guid{0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    for (int i = 0; i < 4; ++i) {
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
    CaptureBackend* selected = g_selected.load(std::memory_order_acquire);
    return selected != nullptr ? *selected : v4l2_capture_backend();
}

void select_capture_backend(CaptureBackend* backend)
{
    g_selected.store(backend, std::memory_order_release);
}

}  // namespace lirex::platform
