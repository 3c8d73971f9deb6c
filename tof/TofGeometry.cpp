#include "tof/TofGeometry.h"

#include "tof/frame_kernels.h"

namespace krel::toflib {

bool TofGeometry::rebuild(uint16_t pulses, uint16_t lines)
{
    if (pulses > kMaxPulsesEffective || lines > kMaxLinesEffective ||
        uint32_t{pulses} * lines > kMaxPixels) {
        return false;
    }
    pulses_ = pulses;
    lines_ = lines;

    pulse_step_ = kPulseSpan / static_cast<float>(pulses);
    for (uint32_t k = 0; k < pulses; ++k) {
        const float x = kPulseX0 - static_cast<float>(k) * pulse_step_;
        pulse_x_[k] = x;
        pulse_x_plus_offset_[k] = x + kTxOffset;
        pulse_x_minus_offset_[k] = x - kTxOffset;
        point_x_[k] = static_cast<int32_t>(x);
    }
    line_step_ = kLineSpan / static_cast<float>(lines);
    for (uint32_t j = 0; j < lines; ++j) {
        const float step = static_cast<float>(j) * line_step_;
        reference_line_y_[j] = step + kReferenceLineY0;
        line_y_[j] = step + kLineY0;
        point_y_[j] = static_cast<int32_t>(line_y_[j]);
    }
    references_built_.store(false, std::memory_order_release);
    changed();
    return true;
}

void TofGeometry::build_references_slow() const
{
    std::lock_guard lock(references_mutex_);
    if (references_built_.load(std::memory_order_relaxed)) {
        return;
    }
    // Square roots are correctly rounded in every instruction set, so the
    // vector rows equal the scalar rule bit for bit.
    const FrameKernels& kernels = frame_kernels();
    for (uint32_t j = 0; j < lines_; ++j) {
        const float y = reference_line_y_[j];
        kernels.reference_row(pulse_x_plus_offset_, y * y, kDepthSquared, pulses_, reference_first_.data() + j * pulses_);
        kernels.reference_row(pulse_x_minus_offset_, y * y, kDepthSquared, pulses_,
                              reference_second_.data() + j * pulses_);
    }
    references_built_.store(true, std::memory_order_release);
}

void TofGeometry::select_reference(uint32_t data_format)
{
    selected_reference_ = data_format == 1 ? reference_first_.data() : reference_second_.data();
    changed();
}

GeometryView TofGeometry::view() const
{
    build_references();
    GeometryView v;
    v.reference = selected_reference_;
    v.pulse_x = pulse_x_;
    v.line_y = line_y_;
    v.point_x = point_x_;
    v.point_y = point_y_;
    v.pulses = pulses_;
    v.lines = lines_;
    v.clamp = clamp_;
    return v;
}

std::shared_ptr<const GeometrySnapshot> TofGeometry::snapshot() const
{
    std::lock_guard lock(snapshot_mutex_);
    const uint64_t revision = revision_.load(std::memory_order_acquire);
    if (snapshot_ == nullptr || snapshot_revision_ != revision) {
        snapshot_ = std::make_shared<const GeometrySnapshot>(view());
        snapshot_revision_ = revision;
    }
    return snapshot_;
}

// Coordinates are copied at full capacity, the reference table just for the pixels in use.
GeometrySnapshot::GeometrySnapshot(const GeometryView& source)
    : pulse_x_(source.pulse_x, source.pulse_x + kMaxPulsesEffective),
      line_y_(source.line_y, source.line_y + kMaxLinesEffective),
      point_x_(source.point_x, source.point_x + kMaxPulsesEffective),
      point_y_(source.point_y, source.point_y + kMaxLinesEffective)
{
    if (source.reference != nullptr) {
        reference_.assign(source.reference, source.reference + size_t{source.pulses} * source.lines);
    }
    view_ = source;
    // The copied view still points into the source's tables; each pointer is redirected to the
    // snapshot's own copy, or a later rebuild would show through.
    view_.reference = source.reference != nullptr ? reference_.data() : nullptr;
    view_.pulse_x = pulse_x_.data();
    view_.line_y = line_y_.data();
    view_.point_x = point_x_.data();
    view_.point_y = point_y_.data();
}

}  // namespace krel::toflib
