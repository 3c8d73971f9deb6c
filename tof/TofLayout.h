#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lirex/lirex.h"
#include "tof/frame_conversions.h"
#include "tof/frame_limits.h"

namespace krel::toflib {

class TofGeometry;
class TofDepthCorrection;
struct FrameContext;

// The frame layout and everything derived from it: the sizes, the
// point-cloud header, the geometry tables, the depth-correction grid and
// the acquisition switches, with the conversions of a raw frame that use
// them. Every member is read and changed under one lock, so a layout is
// seen whole or not at all, also by a conversion that runs while another
// thread applies a new one. Every table is a fixed-size member: a layout
// change allocates nothing.
class TofLayout {
public:
    static constexpr size_t kHeaderLines = 10;
    static constexpr size_t kHeaderLineBytes = 32;
    static constexpr size_t kHeaderBytes = kHeaderLines * kHeaderLineBytes;

    explicit TofLayout(std::shared_ptr<TofDepthCorrection> depth_correction);
    ~TofLayout();
    TofLayout(const TofLayout&) = delete;
    TofLayout& operator=(const TofLayout&) = delete;

    // Whether a layout fits the tables and the row and phase rule.
    static bool fits(uint32_t interleave, uint32_t pulses, uint32_t lines);
    // Whether a pulsing configuration would be taken in (same test as
    // apply_pulsing, without changing anything).
    bool accepts(const Lirex_TofPulsingConfig& config) const;

    // Takes over a pulsing configuration: sizes, header lines, the depth
    // correction grid and the geometry, all at once. -6 and nothing changed
    // for a layout beyond the tables or an interleave other than 1, 2, 4.
    LIREX_RC apply_pulsing(const Lirex_TofPulsingConfig& config);
    // The same for interleave and pulses alone, keeping the pulsing
    // parameter (stream presets and formats).
    LIREX_RC apply_factors(uint32_t interleave, uint32_t pulses);
    // Values per pixel, depth-correction set and reference table follow the
    // format; returns the new raw frame size in bytes.
    uint32_t apply_data_format(uint32_t format);
    // Whether a data format can be taken (data format 5 with more than 95
    // pulses is refused on stream connection type 0).
    bool data_format_allowed(uint32_t format, uint32_t connection_type) const;

    void set_sw_interleave(bool on);
    void set_line_reverse(bool on);
    void set_acquisition_correction(bool on);
    void load_calibration(const uint8_t* blob, size_t size);
    // Depth-correction settings, under the same lock as the conversions
    // that read them.
    bool configure_depth_grid(const float* corrections1, const float* thresholds1, const float* corrections2,
                              const float* thresholds2, uint32_t count);
    void set_depth_correction_enabled(bool on);
    void set_depth_correction_version(int32_t version);
    // Writes the count, then that many values (at most 4,096).
    void copy_depth_corrections(float* values, uint32_t* count) const;

    Lirex_PulsingInfo pulsing_info() const;
    FrameLayout frame_layout() const;
    uint32_t n_pixels() const;
    uint32_t dimensions() const;
    uint32_t data_format() const;
    uint8_t interleave() const;
    uint8_t bytes_per_pixel() const;
    uint32_t frame_total_bytes() const;
    bool sw_interleave() const;
    // Set when the module holds a layout this one refused (read at startup):
    // its frames cannot be converted until a layout is applied again.
    void note_refused_module_layout();
    bool module_layout_refused() const;

    // What the views of a frame object need of the layout as it stands.
    std::shared_ptr<const FrameContext> frame_context() const;

    // Conversions of one raw frame, each under the lock with one layout.
    // The planes of frame `frame_index` start frame_index x samples values
    // into out.
    void convert_planes(const uint16_t* raw, bool interleave, uint32_t* out, size_t frame_index = 0) const;
    void convert_point_cloud(const uint16_t* raw, void* out) const;
    void widen(const uint16_t* raw, uint32_t* out) const;
    void split(const uint16_t* raw, uint16_t* first, uint16_t* second) const;

    // For inspection by a single thread (tests): not locked.
    const TofGeometry& geometry() const { return *geometry_; }
    TofDepthCorrection& depth_correction() { return *depth_correction_; }
    const char* pcd_header() const { return &pcd_header_[0][0]; }

private:
    LIREX_RC apply_locked(uint32_t interleave, uint32_t pulses, uint8_t pulsing_param);
    FrameLayout frame_layout_locked() const;

    static const char* const kHeaderKeywords[kHeaderLines];

    mutable std::mutex mutex_;
    std::shared_ptr<TofDepthCorrection> depth_correction_;
    std::unique_ptr<TofGeometry> geometry_;
    uint8_t pulsing_param_ = 1;
    uint8_t n_interleave_ = 1;
    uint16_t n_pulses_ = 360;
    uint16_t n_lines_ = 720;
    uint16_t n_pulses_effective_ = 360;
    uint16_t n_lines_effective_ = 720;
    uint8_t bytes_per_pixel_ = 4;
    uint8_t bytes_per_value_ = 2;
    uint32_t n_pixels_ = 259'200;
    uint8_t n_channels_ = 2;
    uint32_t n_samples_ = 518'400;
    uint32_t frame_total_bytes_ = 1'036'800;
    bool line_reverse_ = false;
    bool sw_interleave_ = false;
    uint32_t data_format_ = 1;
    bool module_layout_refused_ = false;
    char pcd_header_[kHeaderLines][kHeaderLineBytes] = {};
    // The depth correction inside acquisition: planes only for data formats
    // 1 and 2, and only while the application has switched it on.
    bool correct_planes_format_ = true;
    bool acquisition_correction_ = false;
};

}  // namespace krel::toflib
