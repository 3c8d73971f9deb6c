/*
 * Compiles the current state of a TofDepthCorrection into a plan that corrects pixels without
 * consulting that object again. Building yields no correction, a copied intensity table, or grid
 * cells whose float thresholds have become integer intensity bounds. For a grid, those bounds are
 * then spread per pulse for vector compares, which needs the cells, their saturation flags and the
 * column count to be in place first. The scalar correction reads the same table and cells, one
 * pixel at a time.
 */
#include "tof/correction_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tof/TofDepthCorrection.h"
#include "tof/float_conversion.h"

namespace krel::toflib {
namespace {

constexpr uint32_t kIntensityLimit = 65'536;
// |t| up to 2^30 keeps fl(R - t) inside the 32-bit range for every R of
// 0..65,535, where the vector truncation equals the scalar one.
constexpr float kTableLimit = 1073741824.0f;
// R - C stays inside the 32-bit range for every R of 0..65,535.
constexpr int32_t kLowestPlainCorrection = 65'535 - std::numeric_limits<int32_t>::max();

// The first intensity of 0..65,536 for which a slice's threshold no longer
// reaches fl(I / 600); the test holds for every lower intensity.
int32_t slice_bound(float threshold)
{
    // The test passes for a leading run of intensities, so halving the span finds its end: a
    // threshold of 1.001 gives 601, as 600 / 600 passes and 601 / 600 does not. A negative or NaN
    // threshold gives 0.
    uint32_t low = 0;
    uint32_t high = kIntensityLimit;
    while (low < high) {
        const uint32_t mid = (low + high) / 2;
        if (threshold >= static_cast<float>(mid) * TofDepthCorrection::kIntensityScale) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return static_cast<int32_t>(low);
}

// Number of cell indices a raw layout reaches: row_base(L) + pulse / 8 for
// every raw line and pulse, in 16-bit arithmetic.
uint32_t reachable_cells(uint16_t columns, uint16_t pulses, uint16_t lines)
{
    if (pulses == 0 || lines == 0) {
        return 0;
    }
    const uint32_t last_column = (pulses - 1u) / CorrectionPlan::kCellWidth;
    uint32_t count = 0;
    for (uint32_t row = 0; row <= (lines - 1u) / CorrectionPlan::kCellHeight; ++row) {
        const uint32_t base = static_cast<uint16_t>(row * columns);
        if (base + last_column > 0xFFFF) {
            return kIntensityLimit;  // the index wraps: every 16-bit cell
        }
        // The base wraps at 16 bits, so a later row can start lower and the maximum must be kept.
        // With 45 columns, 360 pulses and 720 lines the count is 23 * 45 + 44 + 1 = 1,080.
        count = std::max(count, base + last_column + 1);
    }
    return count;
}

}  // namespace

CorrectionPlan CorrectionPlan::build(const TofDepthCorrection& dc, uint16_t pulses, uint16_t lines)
{
    CorrectionPlan plan;
    if (!dc.enabled_) {
        return plan;
    }
    if (dc.version_ != 0) {
        plan.method_ = Method::Table;
        plan.table_.assign(dc.selected_table_, dc.selected_table_ + TofDepthCorrection::kTableSize);
        plan.table_.push_back(0.0f);
        // A NaN entry fails the comparison too and clears the flag.
        plan.table_in_range_ = std::all_of(plan.table_.begin(), plan.table_.end(),
                                           [](float t) { return std::fabs(t) <= kTableLimit; });
        return plan;
    }
    if (dc.selected_grid_corrections_ == nullptr) {
        return plan;
    }
    plan.method_ = Method::Grid;
    plan.columns_ = dc.columns_;
    const uint32_t count = reachable_cells(dc.columns_, pulses, lines);
    plan.cells_.resize(count);
    plan.saturates_.assign(count, 0);
    for (uint32_t index = 0; index < count; ++index) {
        Cell& cell = plan.cells_[index];
        int32_t running = 0;
        for (uint32_t s = 0; s + 1 < TofDepthCorrection::kSlices; ++s) {
            // The first matching slice wins, so bounds 100, 50, 300 become 100, 100, 300;
            // intensity 120 passes two of them and takes slice 2.
            running = std::max(running, slice_bound(dc.selected_grid_thresholds_[s * TofDepthCorrection::kSliceCells + index]));
            cell.bound_minus_one[s] = running - 1;
        }
        cell.bound_minus_one[7] = std::numeric_limits<int32_t>::max();
        for (uint32_t s = 0; s < TofDepthCorrection::kSlices; ++s) {
            cell.correction[s] = truncate_to_int32(dc.selected_grid_corrections_[s * TofDepthCorrection::kSliceCells + index]);
            // Only the low side needs a test: R is never negative, so subtracting even the largest
            // 32-bit correction stays in range.
            if (cell.correction[s] < kLowestPlainCorrection) {
                plan.saturates_[index] = 1;
            }
        }
        uint32_t skipped = 0;
        // A bound of -1 is passed by every intensity, and the running maximum puts such bounds
        // first.
        while (skipped < 7 && cell.bound_minus_one[skipped] < 0) {
            ++skipped;
        }
        for (uint32_t k = 0; k < 8; ++k) {
            cell.counted_correction[k] = cell.correction[std::min(k + skipped, 7u)];
        }
    }
    plan.spread_line_bounds(pulses, lines);
    return plan;
}

void CorrectionPlan::spread_line_bounds(uint16_t pulses, uint16_t lines)
{
    bound_pulses_ = pulses;
    bound_rows_ = lines == 0 ? 0 : (lines - 1u) / kCellHeight + 1;
    spread_bounds_.assign(size_t{bound_rows_} * 7 * pulses, 0x7FFF);
    row_scalar_.assign(bound_rows_, 0);
    for (uint32_t row = 0; row < bound_rows_; ++row) {
        const uint16_t base = row_base(row * kCellHeight);
        for (uint32_t p = 0; p < pulses; ++p) {
            const auto index = static_cast<uint16_t>(base + p / kCellWidth);
            // One such cell sends the whole row to the scalar rule. Its entries stay partly
            // filled, and line_bounds returns null for it.
            if (index >= cells_.size() || saturates_[index] != 0) {
                row_scalar_[row] = 1;
                break;
            }
            const Cell& cell = cells_[index];
            uint32_t k = 0;
            for (uint32_t s = 0; s < 7; ++s) {
                // In 16 bits a flipped -1 would become 0x7FFF, which no intensity passes, so it is
                // left out here and accounted for in counted_correction.
                if (cell.bound_minus_one[s] >= 0) {
                    spread_bounds_[(size_t{row} * 7 + k) * pulses + p] =
                        static_cast<uint16_t>(cell.bound_minus_one[s] ^ 0x8000);
                    ++k;
                }
            }
        }
    }
}

int32_t CorrectionPlan::correct(uint32_t line, uint32_t pulse, uint32_t intensity, int32_t range) const
{
    switch (method_) {
    case Method::None:
        return range;
    case Method::Table:
        if (intensity >= kTableEntries - 1) {
            return range;
        }
        return truncate_to_int32(static_cast<float>(range) - table_[intensity]);
    case Method::Grid: {
        const auto index = static_cast<uint16_t>(row_base(line) + pulse / kCellWidth);
        if (index >= cells_.size() || intensity >= kIntensityLimit) {
            return range;  // outside the layout the plan was built for
        }
        const Cell& c = cells_[index];
        // The 64-bit difference cannot overflow for any 32-bit range and correction.
        return saturate_to_int32(int64_t{range} - c.correction[slice_of(c, intensity)]);
    }
    }
    return range;
}

}  // namespace krel::toflib
