#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/zeroed_pages.h"
#include "tof/float_conversion.h"
#include "tof/frame_limits.h"

namespace krel::toflib {

// What a conversion reads of a geometry.
struct GeometryView {
    const float* reference = nullptr;  // pulses x lines values of the selected table; null for none
    const float* pulse_x = nullptr;    // kMaxPulsesEffective values
    const float* line_y = nullptr;     // kMaxLinesEffective values
    const int32_t* point_x = nullptr;  // kMaxPulsesEffective values
    const int32_t* point_y = nullptr;  // kMaxLinesEffective values
    uint16_t pulses = 0;
    uint16_t lines = 0;
    bool clamp = true;

    // Row `line` of the selected table, valid for `pulses` values; null
    // when there is none.
    const float* reference_row(uint32_t line) const
    {
        return reference != nullptr && line < lines ? reference + size_t{line} * pulses : nullptr;
    }
};

class GeometrySnapshot;

// Per-pixel geometry of the output layout: the x of every output pulse, the
// y of every output line, and the reference distance of every pixel for the
// two transmitter offsets, from which a range value becomes a z. All
// arithmetic is single precision; integer results truncate toward zero.
// The tables are fixed-size, so a rebuild allocates nothing. The two
// reference tables (a square root per pixel, megabytes at the largest
// layout) are computed at their first read after a rebuild, so a session
// that never converts a frame to points never pays for them.
class TofGeometry {
public:
    static constexpr float kPulseSpan = 358.42f;
    static constexpr float kPulseX0 = 179.21f;
    static constexpr float kTxOffset = 32.67f;
    static constexpr float kLineSpan = 190.64f;
    static constexpr float kReferenceLineY0 = 168.03f;
    static constexpr float kLineY0 = 180.31f;
    static constexpr float kDepthSquared = 39668.6875f;  // 199.17 squared
    static constexpr float kZScale = 221.81f;
    static constexpr float kIntensityScale = 0.0016666667f;
    static constexpr float kIntensityRange = 1000.0f;

    TofGeometry() = default;
    TofGeometry(const TofGeometry&) = delete;
    TofGeometry& operator=(const TofGeometry&) = delete;

    // Stores the output dimensions and recomputes every table (the
    // reference tables at their next read). False (and nothing changed)
    // for dimensions beyond the tables.
    bool rebuild(uint16_t pulses, uint16_t lines);
    // First reference table for data format 1, the second for every other.
    void select_reference(uint32_t data_format);
    void set_clamp(bool on)
    {
        clamp_ = on;
        changed();
    }
    bool clamp() const { return clamp_; }

    uint16_t pulses() const { return pulses_; }
    uint16_t lines() const { return lines_; }

    // The selected table's value; 0 without a selection or outside the
    // dimensions of the last rebuild.
    float reference(uint32_t line, uint32_t pulse) const
    {
        if (selected_reference_ == nullptr || line >= lines_ || pulse >= pulses_) {
            return 0.0f;
        }
        build_references();
        return selected_reference_[line * pulses_ + pulse];
    }
    // Pointer to the selected reference row `line`, valid for pulses()
    // values; null when there is none.
    const float* reference_row(uint32_t line) const
    {
        if (selected_reference_ == nullptr || line >= lines_) {
            return nullptr;
        }
        build_references();
        return selected_reference_ + line * pulses_;
    }

    int32_t point_x(uint32_t pulse) const { return pulse < kMaxPulsesEffective ? point_x_[pulse] : 0; }
    // The truncated x of every output pulse (kMaxPulsesEffective values).
    const int32_t* point_x_table() const { return point_x_; }
    int32_t point_y(uint32_t line) const { return line < kMaxLinesEffective ? point_y_[line] : 0; }

    // z of range d at output line, pulse. 0 where there is no reference.
    int32_t z(float d, uint32_t line, uint32_t pulse) const { return z_from_reference(d, reference(line, pulse), clamp_); }

    // The unscaled z, (1 - d / ref) x 221.81 after the clamp, in single
    // precision; the caller tests ref for 0.
    static float z_value(float d, float ref, bool clamp)
    {
        if (clamp) {
            const float limit = ref - kClampOffset;
            d = limit < d ? limit : d;
        }
        return (1.0f - d / ref) * kZScale;
    }
    // Truncated toward zero; a corrected range far outside the module's
    // scale saturates instead of overflowing.
    static int32_t z_from_reference(float d, float ref, bool clamp)
    {
        if (ref == 0.0f) {
            return 0;
        }
        return truncate_to_int32(z_value(d, ref, clamp));
    }

    static uint32_t intensity(uint16_t value)
    {
        return static_cast<uint32_t>((static_cast<float>(value) * kIntensityScale) * kIntensityRange);
    }

    // Table values, for inspection.
    float pulse_x(uint32_t k) const { return pulse_x_[k]; }
    float line_y(uint32_t j) const { return line_y_[j]; }
    float reference_line_y(uint32_t j) const { return reference_line_y_[j]; }
    float first_reference(uint32_t index) const
    {
        build_references();
        return reference_first_[index];
    }
    float second_reference(uint32_t index) const
    {
        build_references();
        return reference_second_[index];
    }

    GeometryView view() const;
    // An immutable copy of what conversions read, made once per change and
    // shared until the next one.
    std::shared_ptr<const GeometrySnapshot> snapshot() const;

    static constexpr float kClampOffset = -100.0f;

private:
    void changed() { revision_.fetch_add(1, std::memory_order_release); }
    // Computes both reference tables for the rebuilt dimensions unless they
    // are current. Readers may call it side by side; a rebuild may not run
    // beside a reader (the owner serialises changes against reads).
    void build_references() const
    {
        if (!references_built_.load(std::memory_order_acquire)) {
            build_references_slow();
        }
    }
    void build_references_slow() const;

    float pulse_step_ = kPulseSpan / 360.0f;
    float line_step_ = kLineSpan / 720.0f;
    float pulse_x_[kMaxPulsesEffective] = {};
    float line_y_[kMaxLinesEffective] = {};
    // Only the rebuilt dimensions' part of each table is ever written or
    // read, so the rest stays untouched pages.
    mutable ZeroedPages<float> reference_first_{kMaxPixels};   // x offset +32.67
    mutable ZeroedPages<float> reference_second_{kMaxPixels};  // x offset -32.67
    mutable std::mutex references_mutex_;
    mutable std::atomic<bool> references_built_{false};
    const float* selected_reference_ = nullptr;  // one of the two tables above
    float pulse_x_plus_offset_[kMaxPulsesEffective] = {};
    float pulse_x_minus_offset_[kMaxPulsesEffective] = {};
    float reference_line_y_[kMaxLinesEffective] = {};
    // The truncated coordinates written to points, kept beside the floats
    // so a point costs a lookup.
    int32_t point_x_[kMaxPulsesEffective] = {};
    int32_t point_y_[kMaxLinesEffective] = {};
    uint16_t pulses_ = 0;
    uint16_t lines_ = 0;
    bool clamp_ = true;

    std::atomic<uint64_t> revision_{0};
    mutable std::mutex snapshot_mutex_;
    mutable std::shared_ptr<const GeometrySnapshot> snapshot_;
    mutable uint64_t snapshot_revision_ = 0;
};

// The geometry as a frame keeps it: the selected reference table of the
// rebuilt dimensions and the coordinate tables.
class GeometrySnapshot {
public:
    explicit GeometrySnapshot(const GeometryView& source);
    const GeometryView& view() const { return view_; }

private:
    std::vector<float> reference_;
    std::vector<float> pulse_x_;
    std::vector<float> line_y_;
    std::vector<int32_t> point_x_;
    std::vector<int32_t> point_y_;
    GeometryView view_;
};

}  // namespace krel::toflib
