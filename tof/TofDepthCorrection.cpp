#include "tof/TofDepthCorrection.h"

#include <cstring>

#include "tof/ToFCalData.h"
#include "tof/correction_plan.h"
#include "tof/float_conversion.h"

namespace krel::toflib {

void TofDepthCorrection::set_grid(uint16_t pulses, uint16_t lines)
{
    // With the default cells of 8 pulses by 30 lines, 360 pulses and 720 lines give 45 columns, 24
    // rows and 1,080 cells.
    columns_ = static_cast<uint16_t>(pulses / cell_width_);
    rows_ = static_cast<uint16_t>(lines / cell_height_);
    cells_ = static_cast<uint16_t>(columns_ * rows_);
    changed();
}

void TofDepthCorrection::select_set(uint32_t data_format)
{
    const int set = data_format == 1 ? 0 : 1;
    selected_grid_corrections_ = grid_values(2 * set);
    selected_grid_thresholds_ = grid_values(2 * set + 1);
    selected_table_ = tables_[set];
    changed();
}

void TofDepthCorrection::load_calibration(const ToFCalData& cal)
{
    // Fills whichever table is selected now, so select_set must run first for the values to reach
    // the right format. Entries past the returned count keep their old contents.
    correction_count_ = cal.copy_values(selected_table_, kTableSize);
    changed();
}

bool TofDepthCorrection::configure_grid(const float* corrections_first, const float* thresholds_first,
                                        const float* corrections_second, const float* thresholds_second,
                                        uint32_t count)
{
    if (count > kSliceCells) {
        return false;
    }
    const float* inputs[4] = {corrections_first, thresholds_first, corrections_second, thresholds_second};
    float* tables[4] = {grid_values(0), grid_values(1), grid_values(2), grid_values(3)};
    for (int t = 0; t < 4; ++t) {
        for (uint32_t s = 0; s < kSlices; ++s) {
            std::memcpy(tables[t] + s * kSliceCells, inputs[t] + s * kSliceCells, size_t{count} * sizeof(float));
        }
    }
    changed();
    return true;
}

void TofDepthCorrection::copy_corrections(float* out) const
{
    std::memcpy(out, selected_table_, size_t{correction_count_} * sizeof(float));
}

uint32_t TofDepthCorrection::slice_for(uint16_t cell, float v) const
{
    // The first threshold not below v wins: with 0.5 and 1.0 in slices 0 and 1, v = 0.8 gives
    // slice 1.
    for (uint32_t s = 0; s + 1 < kSlices; ++s) {
        if (selected_grid_thresholds_[s * kSliceCells + cell] >= v) {
            return s;
        }
    }
    return kSlices - 1;
}

void TofDepthCorrection::correct(uint16_t line, uint16_t pulse, uint32_t intensity, int32_t& range) const
{
    if (!enabled_) {
        return;
    }
    if (version_ != 0) {
        if (intensity >= kTableSize) {
            return;
        }
        range = truncate_to_int32(static_cast<float>(range) - selected_table_[intensity]);
        return;
    }
    if (selected_grid_corrections_ == nullptr) {
        return;
    }
    const uint16_t cell = cell_index(line, pulse);
    const float v = static_cast<float>(intensity) * kIntensityScale;
    const uint32_t s = slice_for(cell, v);
    // The difference is taken in 64 bits, so a negative correction near the top of the int32 range
    // cannot overflow before it is saturated.
    const int64_t corrected = int64_t{range} - truncate_to_int32(selected_grid_corrections_[s * kSliceCells + cell]);
    range = saturate_to_int32(corrected);
}

std::shared_ptr<const CorrectionPlan> TofDepthCorrection::plan(uint16_t pulses, uint16_t lines) const
{
    const uint32_t layout = uint32_t{pulses} << 16 | lines;
    std::lock_guard lock(plan_mutex_);
    // Read before building, so a change that arrives during the build leaves an older revision
    // stored and the next call builds again.
    const uint64_t revision = revision_.load(std::memory_order_acquire);
    if (plan_ == nullptr || plan_revision_ != revision || plan_layout_ != layout) {
        plan_ = std::make_shared<const CorrectionPlan>(CorrectionPlan::build(*this, pulses, lines));
        plan_revision_ = revision;
        plan_layout_ = layout;
    }
    return plan_;
}

}  // namespace krel::toflib
