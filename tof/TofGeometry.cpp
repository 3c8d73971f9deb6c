#include "tof/TofGeometry.h"

#include <cmath>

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
    for (uint32_t j = 0; j < lines; ++j) {
        const float y = reference_line_y_[j];
        const float yy = y * y;
        float* first = reference_first_ + j * pulses;
        float* second = reference_second_ + j * pulses;
        for (uint32_t k = 0; k < pulses; ++k) {
            const float xp = pulse_x_plus_offset_[k];
            const float xm = pulse_x_minus_offset_[k];
            first[k] = std::sqrt((xp * xp + yy) + kDepthSquared);
            second[k] = std::sqrt((xm * xm + yy) + kDepthSquared);
        }
    }
    return true;
}

void TofGeometry::select_reference(uint32_t data_format)
{
    selected_reference_ = data_format == 1 ? reference_first_ : reference_second_;
}

}  // namespace krel::toflib
