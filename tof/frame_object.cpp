/*
 * Turns one captured frame into the views an application asks for: raw samples, planes, two
 * images, a point record and metric points. The constructor makes sure the sample buffer covers
 * the layout, so each view checks its output arguments and then hands the samples and the frozen
 * context to a conversion routine. The views compute afresh on every call and store nothing in the
 * object.
 */
#include "tof/frame_object.h"

#include <algorithm>
#include <cstring>

#include "tof/TofGeometry.h"
#include "tof/correction_plan.h"
#include "tof/metric_points.h"

namespace krel::toflib {

FrameObject::FrameObject(Frame frame, std::shared_ptr<const FrameContext> context)
    : frame_(std::move(frame)), context_(std::move(context))
{
    const size_t needed = size_t{context_->layout.n_samples} * 2;
    if (frame_.size() < needed) {
        // A layout of 100 samples needs 200 bytes; a 150-byte frame fills the first 75 samples and
        // the last 25 stay zero. Conversions can then read n_samples values without running past
        // the frame. padded_ is filled only in this case, and samples() relies on that to choose
        // its source.
        padded_.assign(context_->layout.n_samples, 0);
        std::memcpy(padded_.data(), frame_.data(), frame_.size());
    }
}

const uint16_t* FrameObject::samples() const
{
    return padded_.empty() ? reinterpret_cast<const uint16_t*>(frame_.data()) : padded_.data();
}

// Leaves out zero fill and cut-off bytes: a 1,000-byte frame reports 600 when the bridge delivered
// 600, and 1,000 when it delivered 1,400.
size_t FrameObject::raw_size() const { return std::min<uint64_t>(frame_.size(), frame_.sample_length()); }

uint32_t FrameObject::image_pixels() const
{
    return uint32_t{context_->layout.n_lines_effective} * context_->layout.n_pulses_effective;
}

bool FrameObject::points_refused() const
{
    const uint32_t format = context_->data_format;
    return format == 3 || format == 4 || format == 5;
}

Lirex_FrameInfo FrameObject::info() const
{
    const FrameLayout& l = context_->layout;
    Lirex_FrameInfo info{};
    info.sequence = frame_.stamp().sequence;
    info.monotonicNs = frame_.stamp().monotonic_ns;
    info.realtimeNs = frame_.stamp().realtime_ns;
    info.droppedBefore = frame_.dropped_before();
    info.lines = l.n_lines_effective;
    info.pulses = l.n_pulses_effective;
    info.pixels = image_pixels();
    info.samples = l.n_samples;
    info.channels = l.n_channels;
    info.dataFormat = context_->data_format;
    info.rawBytes = static_cast<uint32_t>(raw_size());
    info.layout = context_->pulsing;
    return info;
}

LIREX_RC FrameObject::raw_samples(uint32_t* out, size_t capacity) const
{
    if (out == nullptr || capacity < context_->layout.n_samples) {
        return LIREX_RC_INVALID_ARG;
    }
    widen_raw(context_->layout, samples(), out);
    return LIREX_RC_SUCCESS;
}

LIREX_RC FrameObject::planes(bool interleave, uint32_t* out, size_t capacity) const
{
    if (out == nullptr || capacity < context_->layout.n_samples) {
        return LIREX_RC_INVALID_ARG;
    }
    // As the plane acquisition: folded on the host only where the host
    // interleaves; a module-interleaved frame is in output order already.
    convert_planes(context_->layout, interleave && context_->sw_interleave, context_->line_reverse,
                   context_->plane_correction.get(), samples(), out);
    return LIREX_RC_SUCCESS;
}

LIREX_RC FrameObject::images(uint16_t* first, uint16_t* second, size_t capacity) const
{
    // The capacity applies to each of the two buffers, not to their sum.
    if (first == nullptr || second == nullptr || capacity < image_pixels()) {
        return LIREX_RC_INVALID_ARG;
    }
    split_pairs(context_->layout, samples(), first, second);
    return LIREX_RC_SUCCESS;
}

LIREX_RC FrameObject::point_record(void* buffer, size_t capacity) const
{
    // Capacity is in bytes here: 1,000 pixels need 320 + 16,000 = 16,320. The arguments are
    // checked before the format, so a null buffer gives the argument error even for a format
    // without points.
    if (buffer == nullptr || capacity < FrameContext::kHeaderBytes + 16 * size_t{context_->layout.n_pixels}) {
        return LIREX_RC_INVALID_ARG;
    }
    if (points_refused()) {
        return LIREX_RC_PCD_FORMAT_NOT_SUPPORTED;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    std::memcpy(out, context_->pcd_header, FrameContext::kHeaderBytes);
    write_points(context_->layout, context_->sw_interleave, context_->geometry->view(),
                 context_->point_correction.get(), samples(), out + FrameContext::kHeaderBytes);
    return LIREX_RC_SUCCESS;
}

LIREX_RC FrameObject::points(float* xyzi, size_t capacity) const
{
    // Capacity is compared with the pixel count, so it counts points and not single floats.
    if (xyzi == nullptr || capacity < image_pixels()) {
        return LIREX_RC_INVALID_ARG;
    }
    if (points_refused()) {
        return LIREX_RC_PCD_FORMAT_NOT_SUPPORTED;
    }
    write_metric_points(context_->layout, context_->sw_interleave, context_->geometry->view(),
                        context_->point_correction.get(), kModuleUnitMetres, samples(), xyzi);
    return LIREX_RC_SUCCESS;
}

}  // namespace krel::toflib
