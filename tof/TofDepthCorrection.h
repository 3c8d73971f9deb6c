#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "base/zeroed_pages.h"

namespace krel::toflib {

class ToFCalData;
class CorrectionPlan;

// Corrects a range value by the intensity measured with it. Two methods,
// chosen by the version: a one-dimensional table indexed by the intensity
// (filled from calibration), and a grid of cells with eight intensity slices
// each (loaded by the application). Each method keeps one table set for
// data format 1 and one for every other format.
class TofDepthCorrection {
public:
    static constexpr uint32_t kSlices = 8;
    static constexpr uint32_t kSliceCells = 70'560;
    static constexpr uint32_t kTableSize = 4'096;
    static constexpr float kIntensityScale = 0.0016666667f;

    // Columns and rows of the grid for a raw layout, in 16-bit arithmetic.
    void set_grid(uint16_t pulses, uint16_t lines);
    // Format 1 selects the first table set, every other format the second.
    void select_set(uint32_t data_format);
    // Copies the calibration values into the selected one-dimensional table.
    void load_calibration(const ToFCalData& cal);

    // Copies `count` cells of each input slice (slices 70,560 floats apart)
    // into the four grid tables. False for a count beyond a slice.
    bool configure_grid(const float* corrections_first, const float* thresholds_first,
                        const float* corrections_second, const float* thresholds_second,
                        uint32_t count);

    void set_enabled(bool on)
    {
        enabled_ = on;
        changed();
    }
    bool enabled() const { return enabled_; }
    void set_version(int32_t version)
    {
        version_ = version;
        changed();
    }
    int32_t version() const { return version_; }

    uint32_t correction_count() const { return correction_count_; }
    // Copies correction_count() values of the selected one-dimensional table.
    void copy_corrections(float* out) const;

    uint16_t columns() const { return columns_; }
    uint16_t rows() const { return rows_; }
    uint16_t cells() const { return cells_; }
    uint16_t cell_index(uint16_t line, uint16_t pulse) const
    {
        return static_cast<uint16_t>(static_cast<uint16_t>(line / cell_height_) * columns_ + pulse / cell_width_);
    }
    // The slice whose correction applies at `cell` for intensity value v;
    // 7 when no threshold of slices 0 to 6 reaches v.
    uint32_t slice_for(uint16_t cell, float v) const;

    // Corrects range in place. The one-dimensional method leaves ranges
    // with an intensity beyond its table alone; the grid method does
    // nothing until a table set is selected.
    void correct(uint16_t line, uint16_t pulse, uint32_t intensity, int32_t& range) const;

    // The compiled form of the current state for a raw layout, built once
    // per change of the tables, the selection, the method or the switch and
    // shared by every conversion made until the next change.
    std::shared_ptr<const CorrectionPlan> plan(uint16_t pulses, uint16_t lines) const;

private:
    friend class CorrectionPlan;
    void changed() { revision_.fetch_add(1, std::memory_order_release); }

    // A 16-bit cell index always lies inside a slice.
    static_assert(std::numeric_limits<uint16_t>::max() < kSliceCells);

    uint8_t cell_width_ = 8;
    uint8_t cell_height_ = 30;
    uint16_t columns_ = 45;
    uint16_t rows_ = 24;
    uint16_t cells_ = 1'080;
    // Grid values of the two sets (corrections, thresholds, corrections,
    // thresholds; kSlices x kSliceCells each): megabytes that a module
    // without a grid calibration never touches.
    float* grid_values(uint32_t table) { return grid_.data() + size_t{table} * kSlices * kSliceCells; }
    ZeroedPages<float> grid_{4 * size_t{kSlices} * kSliceCells};
    const float* selected_grid_corrections_ = nullptr;
    const float* selected_grid_thresholds_ = nullptr;
    int32_t version_ = 1;
    float tables_[2][kTableSize] = {};
    float* selected_table_ = tables_[0];
    uint32_t correction_count_ = 0;
    bool enabled_ = true;

    std::atomic<uint64_t> revision_{0};
    mutable std::mutex plan_mutex_;
    mutable std::shared_ptr<const CorrectionPlan> plan_;
    mutable uint64_t plan_revision_ = 0;
    mutable uint32_t plan_layout_ = 0;  // pulses << 16 | lines of plan_
};

}  // namespace krel::toflib
