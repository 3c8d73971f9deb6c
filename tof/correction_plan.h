#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krel::toflib {

class TofDepthCorrection;

// The depth correction of one table set, compiled for conversion: the same
// results as TofDepthCorrection::correct for every range value from 0 to
// 65,535 and every 16-bit intensity, in a form that vector code can apply
// a block of pixels at a time. A plan is immutable once built, so frames
// and conversions may share it across threads while the application
// reconfigures the correction.
//
// Grid method: within a cell, the slice chosen for intensity I is the first
// s of 0..6 whose threshold is at least fl(I * 1/600). That product grows
// with I, so each slice holds for I below a bound; the slice chosen is the
// number of running maxima of those bounds that I reaches, which a vector
// of seven compares gives, and its truncated correction is a lookup in the
// cell's eight values.
class CorrectionPlan {
public:
    enum class Method : uint8_t {
        None,   // switched off, or the grid before any table set was selected
        Table,  // one-dimensional table indexed by the intensity
        Grid,
    };

    // Values per table lane: 4,096 intensities and one zero entry that every
    // larger intensity maps to (a subtraction of 0 leaves the range as it is).
    static constexpr uint32_t kTableEntries = 4'097;
    static constexpr uint32_t kCellWidth = 8;
    static constexpr uint32_t kCellHeight = 30;

    // One grid cell: the running maxima of the slice bounds less one (so the
    // test is I > bound), the eighth lane never reached, then the truncated
    // corrections of the eight slices. One cache line.
    struct alignas(32) Cell {
        int32_t bound_minus_one[8];
        int32_t correction[8];
        // For the vector rule, which counts only the bounds some intensity
        // can fail: the slices every intensity passes are skipped, so lane k
        // holds the correction of slice k + skipped (at most 7).
        int32_t counted_correction[8];
    };

    // The plan of the correction's current state for a raw layout of
    // `pulses` x `lines`.
    static CorrectionPlan build(const TofDepthCorrection& correction, uint16_t pulses, uint16_t lines);

    Method method() const { return method_; }
    // Table method: fl(R) - t can leave the 32-bit range or be NaN only for
    // table values of that kind; with none of them the vector truncation
    // gives the exact result.
    bool table_in_range() const { return table_in_range_; }
    const float* table() const { return table_.data(); }

    // Grid method: the cell index of raw line L is row_base(L) + pulse / 8
    // in 16-bit arithmetic. A cell with a correction so far below zero that
    // the subtraction could pass the 32-bit range is left to the scalar
    // rule, which saturates.
    uint16_t row_base(uint32_t line) const
    {
        return static_cast<uint16_t>(static_cast<uint16_t>(line / kCellHeight) * columns_);
    }
    const Cell& cell(uint16_t index) const { return cells_[index]; }
    bool cell_saturates(uint16_t index) const { return saturates_[index] != 0; }
    uint32_t cell_count() const { return static_cast<uint32_t>(cells_.size()); }

    // The bounds of a raw line's cells spread over its pulses, for a vector
    // compare of sixteen 16-bit intensities at a time: for raw line L and
    // slice k (0..6), pulse p's entry is the k-th counted bound of its cell
    // less one, with the sign bit flipped so that a signed compare orders
    // unsigned values (0x7FFF where there is no k-th bound). Null for a
    // line whose cells need the scalar rule.
    const uint16_t* line_bounds(uint32_t line, uint32_t slice) const
    {
        const uint32_t row = line / kCellHeight;
        if (row >= bound_rows_ || row_scalar_[row] != 0) {
            return nullptr;
        }
        return spread_bounds_.data() + (size_t{row} * 7 + slice) * bound_pulses_;
    }

    // The correction of one range value of a raw pixel, exactly as
    // TofDepthCorrection does it; for the pixels no vector block covers.
    int32_t correct(uint32_t line, uint32_t pulse, uint32_t intensity, int32_t range) const;
    // The slice of a grid cell for an intensity of 0..65,535.
    static uint32_t slice_of(const Cell& cell, uint32_t intensity)
    {
        uint32_t slice = 0;
        for (uint32_t s = 0; s + 1 < 8; ++s) {
            slice += static_cast<int32_t>(intensity) > cell.bound_minus_one[s] ? 1 : 0;
        }
        return slice;
    }

private:
    void spread_line_bounds(uint16_t pulses, uint16_t lines);

    Method method_ = Method::None;
    bool table_in_range_ = true;
    uint16_t columns_ = 0;
    std::vector<float> table_;
    std::vector<Cell> cells_;
    std::vector<uint8_t> saturates_;
    uint32_t bound_rows_ = 0;
    uint32_t bound_pulses_ = 0;
    std::vector<uint16_t> spread_bounds_;
    std::vector<uint8_t> row_scalar_;
};

}  // namespace krel::toflib
