/*
 * Holds the current frame layout and pushes each change on to the depth correction, the geometry
 * tables and the header text. Both ways of applying a layout end in apply_locked, which tests it
 * before changing anything, while a data format change recomputes only what depends on the values
 * per pixel. The direct conversions hold mutex_ until their output is written, so a setter waits
 * for them. frame_context instead copies or shares out what a frame needs, so later changes here
 * do not alter that frame's settings.
 */
#include "tof/TofLayout.h"

#include <cstdio>
#include <cstring>

#include "tof/ToFCalData.h"
#include "tof/TofDepthCorrection.h"
#include "tof/TofGeometry.h"
#include "tof/correction_plan.h"
#include "tof/frame_object.h"

namespace krel::toflib {
namespace {

// Indices into kHeaderKeywords of the two lines that end in a pixel count. They must move with the
// table if a header line is added or reordered.
constexpr size_t kWidthLine = 5;
constexpr size_t kPointsLine = 8;

}  // namespace

// Each entry gets a fixed slot of kHeaderLineBytes, so a text must stay under 32 characters, count
// included, or snprintf cuts it short.
const char* const TofLayout::kHeaderKeywords[kHeaderLines] = {
    "VERSION .7",
    "FIELDS x y z intensity",
    "SIZE 4 4 4 4",
    // x and z are signed: x is negative past the middle of a line and z
    // behind the reference distance.
    "TYPE I I I U",
    "COUNT 1 1 1 1",
    "WIDTH",
    "HEIGHT 1",
    "VIEWPOINT 0 0 0 1 0 0 0",
    "POINTS",
    "DATA binary",
};

TofLayout::TofLayout(std::shared_ptr<TofDepthCorrection> depth_correction)
    : depth_correction_(std::move(depth_correction)), geometry_(std::make_unique<TofGeometry>())
{
    // WIDTH and POINTS are skipped because they need a pixel count, which apply_locked writes.
    for (size_t line = 0; line < kHeaderLines; ++line) {
        if (line != kWidthLine && line != kPointsLine) {
            std::snprintf(pcd_header_[line], kHeaderLineBytes, "%s", kHeaderKeywords[line]);
        }
    }
    // The geometry matches the initial layout and data format, so a layout
    // that never came from the module (a refused one, a failed read) still
    // gives every point its z.
    geometry_->rebuild(n_pulses_effective_, n_lines_effective_);
    geometry_->select_reference(data_format_);
}

// Defined here, where TofGeometry is a complete type, since the unique_ptr has to delete it and
// the header only forward-declares it.
TofLayout::~TofLayout() = default;

bool TofLayout::fits(uint32_t interleave, uint32_t pulses, uint32_t lines)
{
    if (interleave != 1 && interleave != 2 && interleave != 4) {
        return false;
    }
    // Interleave trades lines for pulses: 180 pulses by 720 lines at interleave 2 become 360 by
    // 360 in the output. Both output sides and the pixel total have their own table limit.
    return interleave * pulses <= kMaxPulsesEffective && lines / interleave <= kMaxLinesEffective &&
           pulses * lines <= kMaxPixels;
}

bool TofLayout::accepts(const Lirex_TofPulsingConfig& config) const
{
    std::lock_guard lock(mutex_);
    return fits(static_cast<uint8_t>(config.interleave), config.pulsesPerLine, n_lines_);
}

// The caller holds mutex_, which is not recursive, so nothing called from here may lock it again.
// With two channels, interleave 2 and 180 pulses over 720 lines give 129,600 pixels, 259,200
// samples and 518,400 bytes.
LIREX_RC TofLayout::apply_locked(uint32_t interleave, uint32_t pulses, uint8_t pulsing_param)
{
    if (!fits(interleave, pulses, n_lines_)) {
        return LIREX_RC_INVALID_ARG;
    }
    pulsing_param_ = pulsing_param;
    n_interleave_ = static_cast<uint8_t>(interleave);
    n_pulses_ = static_cast<uint16_t>(pulses);
    n_pulses_effective_ = static_cast<uint16_t>(n_interleave_ * n_pulses_);
    n_lines_effective_ = static_cast<uint16_t>(n_lines_ / n_interleave_);
    n_pixels_ = uint32_t{n_pulses_} * n_lines_;
    n_samples_ = n_pixels_ * n_channels_;
    frame_total_bytes_ = n_samples_ * bytes_per_value_;
    // The cloud is a single row (HEIGHT 1), so its width and its number of points are the same
    // count.
    std::snprintf(pcd_header_[kWidthLine], kHeaderLineBytes, "%s %d", kHeaderKeywords[kWidthLine],
                  static_cast<int>(n_pixels_));
    std::snprintf(pcd_header_[kPointsLine], kHeaderLineBytes, "%s %d", kHeaderKeywords[kPointsLine],
                  static_cast<int>(n_pixels_));
    // The correction grid follows the raw pulses and lines, whereas the geometry follows the
    // interleaved output dimensions. Swapping them would go unnoticed at interleave 1, where the
    // two are equal.
    depth_correction_->set_grid(n_pulses_, n_lines_);
    geometry_->rebuild(n_pulses_effective_, n_lines_effective_);
    module_layout_refused_ = false;
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofLayout::apply_pulsing(const Lirex_TofPulsingConfig& config)
{
    std::lock_guard lock(mutex_);
    return apply_locked(static_cast<uint8_t>(config.interleave), config.pulsesPerLine,
                        static_cast<uint8_t>(config.pulsingParam));
}

LIREX_RC TofLayout::apply_factors(uint32_t interleave, uint32_t pulses)
{
    std::lock_guard lock(mutex_);
    return apply_locked(interleave, pulses, pulsing_param_);
}

uint32_t TofLayout::apply_data_format(uint32_t format)
{
    std::lock_guard lock(mutex_);
    data_format_ = format;
    // Samples are 16 bits wide, so 8 bytes make four channels and 4 bytes make two. At 259,200
    // pixels, format 5 takes 2,073,600 bytes a frame and the other formats 1,036,800.
    bytes_per_pixel_ = format == 5 ? 8 : 4;
    n_channels_ = static_cast<uint8_t>(bytes_per_pixel_ / 2);
    n_samples_ = n_pixels_ * n_channels_;
    frame_total_bytes_ = n_samples_ * bytes_per_value_;
    correct_planes_format_ = format == 1 || format == 2;
    depth_correction_->select_set(format);
    geometry_->select_reference(format);
    return frame_total_bytes_;
}

bool TofLayout::data_format_allowed(uint32_t format, uint32_t connection_type) const
{
    std::lock_guard lock(mutex_);
    // The test uses raw pulses per line, not the interleaved count: 95 pass and 96 do not. The
    // answer holds only for the layout in force at the call.
    return !(format == 5 && n_pulses_ > 95 && connection_type == 0);
}

void TofLayout::set_sw_interleave(bool on)
{
    std::lock_guard lock(mutex_);
    sw_interleave_ = on;
}

void TofLayout::set_line_reverse(bool on)
{
    std::lock_guard lock(mutex_);
    line_reverse_ = on;
}

void TofLayout::set_acquisition_correction(bool on)
{
    std::lock_guard lock(mutex_);
    acquisition_correction_ = on;
}

void TofLayout::load_calibration(const uint8_t* blob, size_t size)
{
    std::lock_guard lock(mutex_);
    depth_correction_->load_calibration(ToFCalData(blob, size));
}

bool TofLayout::configure_depth_grid(const float* corrections1, const float* thresholds1, const float* corrections2,
                                     const float* thresholds2, uint32_t count)
{
    std::lock_guard lock(mutex_);
    return depth_correction_->configure_grid(corrections1, thresholds1, corrections2, thresholds2, count);
}

void TofLayout::set_depth_correction_enabled(bool on)
{
    std::lock_guard lock(mutex_);
    depth_correction_->set_enabled(on);
    // The clamp caps a range at 100 beyond its reference before z is computed. For reference 200
    // and range 400, z is -110 with the clamp and -221 without it.
    geometry_->set_clamp(on);
}

void TofLayout::set_depth_correction_version(int32_t version)
{
    std::lock_guard lock(mutex_);
    depth_correction_->set_version(version);
}

void TofLayout::copy_depth_corrections(float* values, uint32_t* count) const
{
    std::lock_guard lock(mutex_);
    *count = depth_correction_->correction_count();
    depth_correction_->copy_corrections(values);
}

// Only sets the flag; the previous sizes and tables stay in force until apply_locked accepts a
// layout and clears it.
void TofLayout::note_refused_module_layout()
{
    std::lock_guard lock(mutex_);
    module_layout_refused_ = true;
}

bool TofLayout::module_layout_refused() const
{
    std::lock_guard lock(mutex_);
    return module_layout_refused_;
}

Lirex_PulsingInfo TofLayout::pulsing_info() const
{
    std::lock_guard lock(mutex_);
    return Lirex_PulsingInfo{n_interleave_,       pulsing_param_,     n_pulses_,  n_lines_,
                             n_pulses_effective_, n_lines_effective_, n_samples_, bytes_per_pixel_};
}

// For callers that already hold mutex_; frame_layout is the locking form.
FrameLayout TofLayout::frame_layout_locked() const
{
    FrameLayout layout;
    layout.n_pulses = n_pulses_;
    layout.n_lines = n_lines_;
    layout.n_interleave = n_interleave_;
    layout.n_pulses_effective = n_pulses_effective_;
    layout.n_lines_effective = n_lines_effective_;
    layout.n_channels = n_channels_;
    layout.n_pixels = n_pixels_;
    layout.n_samples = n_samples_;
    return layout;
}

FrameLayout TofLayout::frame_layout() const
{
    std::lock_guard lock(mutex_);
    return frame_layout_locked();
}

uint32_t TofLayout::n_pixels() const
{
    std::lock_guard lock(mutex_);
    return n_pixels_;
}

uint32_t TofLayout::dimensions() const
{
    std::lock_guard lock(mutex_);
    // Output pulses go in the upper 16 bits and output lines in the lower: 360 by 720 gives
    // 0x016802D0.
    return uint32_t{n_pulses_effective_} << 16 | n_lines_effective_;
}

uint32_t TofLayout::data_format() const
{
    std::lock_guard lock(mutex_);
    return data_format_;
}

uint8_t TofLayout::interleave() const
{
    std::lock_guard lock(mutex_);
    return n_interleave_;
}

uint8_t TofLayout::bytes_per_pixel() const
{
    std::lock_guard lock(mutex_);
    return bytes_per_pixel_;
}

uint32_t TofLayout::frame_total_bytes() const
{
    std::lock_guard lock(mutex_);
    return frame_total_bytes_;
}

bool TofLayout::sw_interleave() const
{
    std::lock_guard lock(mutex_);
    return sw_interleave_;
}

std::shared_ptr<const FrameContext> TofLayout::frame_context() const
{
    auto context = std::make_shared<FrameContext>();
    std::lock_guard lock(mutex_);
    context->layout = frame_layout_locked();
    context->pulsing = Lirex_PulsingInfo{n_interleave_,       pulsing_param_,     n_pulses_,  n_lines_,
                                         n_pulses_effective_, n_lines_effective_, n_samples_, bytes_per_pixel_};
    context->data_format = data_format_;
    context->sw_interleave = sw_interleave_;
    context->line_reverse = line_reverse_;
    context->geometry = geometry_->snapshot();
    // Points are corrected in every data format, planes only in formats 1 and 2. Both share one
    // plan, so it is copied to the points before being moved to the planes.
    if (acquisition_correction_) {
        auto plan = depth_correction_->plan(n_pulses_, n_lines_);
        context->point_correction = plan;
        if (correct_planes_format_) {
            context->plane_correction = std::move(plan);
        }
    }
    // The copy below relies on both header arrays having the same size; a mismatch stops the
    // build.
    static_assert(sizeof context->pcd_header == kHeaderBytes);
    std::memcpy(context->pcd_header, pcd_header_, kHeaderBytes);
    return context;
}

void TofLayout::convert_planes(const uint16_t* raw, bool interleave, uint32_t* out, size_t frame_index) const
{
    std::lock_guard lock(mutex_);
    const FrameLayout frame = frame_layout_locked();
    // The offset counts 32-bit output values, not bytes: with 518,400 samples, frame 2 starts at
    // value 1,036,800.
    out += frame_index * frame.n_samples;
    std::shared_ptr<const CorrectionPlan> plan;
    if (acquisition_correction_ && correct_planes_format_) {
        plan = depth_correction_->plan(frame.n_pulses, frame.n_lines);
    }
    // The qualified name is needed because the member function hides the free one. The local plan
    // pointer keeps the plan alive during the call.
    krel::toflib::convert_planes(frame, interleave, line_reverse_, plan.get(), raw, out);
}

// out must hold the 320 header bytes followed by the points. The live geometry can be read without
// a snapshot because the lock is held throughout.
void TofLayout::convert_point_cloud(const uint16_t* raw, void* out) const
{
    std::lock_guard lock(mutex_);
    std::memcpy(out, pcd_header_, kHeaderBytes);
    write_points(frame_layout_locked(), sw_interleave_, *geometry_,
                 acquisition_correction_ ? depth_correction_.get() : nullptr, raw,
                 static_cast<unsigned char*>(out) + kHeaderBytes);
}

void TofLayout::widen(const uint16_t* raw, uint32_t* out) const
{
    std::lock_guard lock(mutex_);
    widen_raw(frame_layout_locked(), raw, out);
}

// Like widen, this depends on the layout alone; no correction, line reversal or interleave switch
// is passed on.
void TofLayout::split(const uint16_t* raw, uint16_t* first, uint16_t* second) const
{
    std::lock_guard lock(mutex_);
    split_pairs(frame_layout_locked(), raw, first, second);
}

}  // namespace krel::toflib
