#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lirex/lirex.h"
#include "tof/frame_conversions.h"
#include "toflib/Frame.h"

namespace krel::toflib {

class CorrectionPlan;
class GeometrySnapshot;

// What every view of a frame reads besides its bytes, as the pipeline stood
// when the frame was taken. Immutable and shared: later changes of the
// layout, format, geometry or correction build new objects and leave these
// alone.
struct FrameContext {
    static constexpr size_t kHeaderBytes = 320;

    FrameLayout layout;
    Lirex_PulsingInfo pulsing{};
    uint32_t data_format = 1;
    bool sw_interleave = false;
    bool line_reverse = false;
    std::shared_ptr<const GeometrySnapshot> geometry;
    // Null where the acquisition does not correct: planes only for data
    // formats 1 and 2, both only while the acquisition correction is on.
    std::shared_ptr<const CorrectionPlan> plane_correction;
    std::shared_ptr<const CorrectionPlan> point_correction;
    char pcd_header[kHeaderBytes] = {};
};

// One frame as the application holds it (Lirex_Frame): the captured bytes
// with their stamp and the context of the moment it was taken. Every view
// is computed from these two alone, so a frame is independent of the
// library once taken and its views may run on several threads at once.
// Reference counted: it starts with one reference, the caller's.
class FrameObject {
public:
    FrameObject(Frame frame, std::shared_ptr<const FrameContext> context);
    FrameObject(const FrameObject&) = delete;
    FrameObject& operator=(const FrameObject&) = delete;

    void retain() { references_.fetch_add(1, std::memory_order_relaxed); }
    // True when that was the last reference and the caller must delete it.
    bool release() { return references_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    Lirex_FrameInfo info() const;
    const uint8_t* raw() const { return frame_.data(); }
    size_t raw_size() const;

    // Each returns 0, -6 for a null output or too small a capacity (nothing
    // written), or 12 for the point views of data formats 3 to 5.
    LIREX_RC raw_samples(uint32_t* out, size_t capacity) const;
    LIREX_RC planes(bool interleave, uint32_t* out, size_t capacity) const;
    LIREX_RC images(uint16_t* first, uint16_t* second, size_t capacity) const;
    LIREX_RC point_record(void* buffer, size_t capacity) const;
    LIREX_RC points(float* xyzi, size_t capacity) const;

private:
    // The samples the layout reads: the frame in place, or a copy padded
    // with zeros when the bridge's frame size was smaller than the layout's.
    const uint16_t* samples() const;
    uint32_t image_pixels() const;
    bool points_refused() const;

    std::atomic<uint32_t> references_{1};
    Frame frame_;
    std::shared_ptr<const FrameContext> context_;
    std::vector<uint16_t> padded_;
};

}  // namespace krel::toflib
