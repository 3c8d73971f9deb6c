#include "tof/TofFramePipeline.h"
#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tof/ToFCalData.h"
#include "tof/TofDepthCorrection.h"
#include "tof/TofGeometry.h"
#include "tof/correction_plan.h"
#include "tof/frame_object.h"

namespace krel::toflib {
namespace {

constexpr uint32_t kInterleaveDevice = 4;
constexpr uint16_t kInterleaveAddress = 27;
constexpr size_t kSpiBytes = 7;
constexpr size_t kWidthLine = 5;
constexpr size_t kPointsLine = 8;
constexpr uint8_t kMaxFormatsReported = 255;

// Bounded copy of a header text into its 32-byte line, zero-terminated.
void copy_line(char* line, const char* text)
{
    std::snprintf(line, TofFramePipeline::kHeaderLineBytes, "%s", text);
}

}  // namespace

const char* const TofFramePipeline::kHeaderKeywords[kHeaderLines] = {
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

TofFramePipeline::TofFramePipeline(std::shared_ptr<TofDepthCorrection> depth_correction,
                                   const ControlLink& control, const StreamLibrary& stream)
    : depth_correction_(std::move(depth_correction)),
      geometry_(std::make_unique<TofGeometry>()),
      control_(control),
      stream_(stream)
{
    for (size_t line = 0; line < kHeaderLines; ++line) {
        if (line != kWidthLine && line != kPointsLine) {
            copy_line(pcd_header_[line], kHeaderKeywords[line]);
        }
    }
}

TofFramePipeline::~TofFramePipeline()
{
    if (stream_context_ != nullptr) {
        static_cast<void>(close_stream());
    }
}

bool TofFramePipeline::layout_fits(uint32_t interleave, uint32_t pulses, uint32_t lines)
{
    if (interleave != 1 && interleave != 2 && interleave != 4) {
        return false;
    }
    return interleave * pulses <= kMaxPulsesEffective && lines / interleave <= kMaxLinesEffective &&
           pulses * lines <= kMaxPixels;
}

void TofFramePipeline::recompute_sizes()
{
    n_pulses_effective_ = static_cast<uint16_t>(n_interleave_ * n_pulses_);
    n_lines_effective_ = static_cast<uint16_t>(n_lines_ / n_interleave_);
    n_pixels_ = uint32_t{n_pulses_} * n_lines_;
    n_samples_ = n_pixels_ * n_channels_;
    frame_total_bytes_ = n_samples_ * bytes_per_value_;
}

void TofFramePipeline::write_count_lines()
{
    std::snprintf(pcd_header_[kWidthLine], kHeaderLineBytes, "%s %d", kHeaderKeywords[kWidthLine],
                  static_cast<int>(n_pixels_));
    std::snprintf(pcd_header_[kPointsLine], kHeaderLineBytes, "%s %d", kHeaderKeywords[kPointsLine],
                  static_cast<int>(n_pixels_));
}

LIREX_RC TofFramePipeline::apply_pulsing_config(void* connection, const Lirex_TofPulsingConfig& config)
{
    const auto interleave = static_cast<uint8_t>(config.interleave);
    if (!layout_fits(interleave, config.pulsesPerLine, n_lines_)) {
        return LIREX_RC_INVALID_ARG;
    }
    pulsing_param_ = static_cast<uint8_t>(config.pulsingParam);
    n_interleave_ = interleave;
    n_pulses_ = config.pulsesPerLine;
    recompute_sizes();
    write_count_lines();
    static_cast<void>(set_sw_interleave(connection, sw_interleave_));
    depth_correction_->set_grid(n_pulses_, n_lines_);
    geometry_->rebuild(n_pulses_effective_, n_lines_effective_);
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::check_data_format(uint32_t format) const
{
    if (format == 5 && n_pulses_ > 95 && stream_connection_type_ == 0) {
        return LIREX_RC_FORMAT_NOT_SUPPORTED;
    }
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::apply_data_format(uint32_t format)
{
    data_format_ = format;
    bytes_per_pixel_ = format == 5 ? 8 : 4;
    n_channels_ = static_cast<uint8_t>(bytes_per_pixel_ / 2);
    n_samples_ = n_pixels_ * n_channels_;
    frame_total_bytes_ = n_samples_ * bytes_per_value_;
    correct_planes_format_ = format == 1 || format == 2;
    depth_correction_->select_set(format);
    geometry_->select_reference(format);
    if (connected_) {
        if (stream_.set_frame_size(stream_context_, static_cast<int32_t>(frame_total_bytes_)) == TOFLIB_ERROR) {
            return LIREX_RC_INVALID_ARG;
        }
        note_frame_size();
    }
    return LIREX_RC_SUCCESS;
}

uint8_t TofFramePipeline::interleave_register(uint8_t current, uint8_t n_interleave, bool sw_on)
{
    const uint8_t code = sw_on ? 0 : static_cast<uint8_t>(n_interleave / 2);
    return static_cast<uint8_t>((current & ~0x03u) | (code & 0x03u));
}

LIREX_RC TofFramePipeline::set_sw_interleave(void* connection, bool on)
{
    uint8_t data[kSpiBytes] = {};
    LIREX_RC rc = control_.spi_peek(connection, kInterleaveDevice, kInterleaveAddress, 1, data);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    data[0] = interleave_register(data[0], n_interleave_, on);
    rc = control_.spi_poke(connection, kInterleaveDevice, kInterleaveAddress, 1, data);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    sw_interleave_ = on;
    return LIREX_RC_SUCCESS;
}

void TofFramePipeline::load_calibration(const uint8_t* blob, size_t size)
{
    depth_correction_->load_calibration(ToFCalData(blob, size));
}

Lirex_PulsingInfo TofFramePipeline::pulsing_info() const
{
    return Lirex_PulsingInfo{n_interleave_,       pulsing_param_,     n_pulses_,  n_lines_,
                             n_pulses_effective_, n_lines_effective_, n_samples_, bytes_per_pixel_};
}

FrameLayout TofFramePipeline::layout() const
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

// --- stream control -------------------------------------------------------

void TofFramePipeline::print_layout_line() const
{
    krel::log::print(krel::log::Level::Info,
                     "n_pulses_effective_:%d, n_lines_effective_:%d, frame_total_bytes_:%d\n",
                     static_cast<int>(n_pulses_effective_), static_cast<int>(n_lines_effective_),
                     static_cast<int>(frame_total_bytes_));
}

void TofFramePipeline::end_stream_context()
{
    static_cast<void>(stream_.disconnect(stream_context_));
    static_cast<void>(stream_.destroy(stream_context_));
    stream_context_ = nullptr;
}

LIREX_RC TofFramePipeline::connect_stream()
{
    if (connected_) {
        if (!stream_lost()) {
            return LIREX_RC_SUCCESS;  // one streaming context per pipeline
        }
        // The bridge was unplugged: its context can stream no more.
        if (const LIREX_RC rc = close_stream(); rc != LIREX_RC_SUCCESS) {
            return rc;
        }
    }
    toflib_context* context = nullptr;
    if (stream_.create(&context) == TOFLIB_ERROR || context == nullptr) {
        return LIREX_RC_STREAM_CREATE_FAILED;
    }
    stream_context_ = context;
    int32_t type = 0;
    if (stream_.connect(stream_context_, &type) == TOFLIB_ERROR) {
        end_stream_context();
        return LIREX_RC_NOT_CONNECTED;
    }
    // The bridge may list up to 255 formats; the first 16 are kept.
    toflib_stream_format reported[kMaxFormatsReported] = {};
    uint8_t count = 0;
    if (stream_.get_formats(stream_context_, &count, reported) == TOFLIB_ERROR) {
        end_stream_context();
        return LIREX_RC_INVALID_ARG;
    }
    stream_connection_type_ = static_cast<uint32_t>(type);
    format_count_ = static_cast<uint8_t>(std::min<uint32_t>(count, kMaxStreamFormats));
    for (uint32_t i = 0; i < format_count_; ++i) {
        const toflib_stream_format& f = reported[i];
        stream_formats_[i] = f;
        derived_formats_[i].pulses = f.FrameWidth * f.PixelBitCount / 8 / bytes_per_pixel_;
        derived_formats_[i].lines = f.FrameHeight;
        derived_formats_[i].frameInterval = f.AvgTimePerFrame;
    }
    connected_ = true;
    note_frame_size();
    print_layout_line();
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::close_stream()
{
    if (!connected_) {
        return LIREX_RC_SUCCESS;
    }
    if (stream_.disconnect(stream_context_) == TOFLIB_ERROR) {
        return LIREX_RC_STREAM_DISCONNECT_FAILED;
    }
    connected_ = false;
    const int32_t destroyed = stream_.destroy(stream_context_);
    stream_context_ = nullptr;
    return destroyed == TOFLIB_ERROR ? LIREX_RC_INCOMPLETE : LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::config_streaming(int32_t start)
{
    if (!connected_) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    const int32_t rc = start == 1 ? stream_.start(stream_context_) : stream_.stop(stream_context_);
    return rc == TOFLIB_ERROR ? LIREX_RC_STREAM_CONTROL_FAILED : LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::stop_streaming()
{
    if (stream_lost()) {
        return close_stream() == LIREX_RC_SUCCESS ? LIREX_RC_SUCCESS : LIREX_RC_FAILURE;
    }
    return stream_.stop(stream_context_) == TOFLIB_ERROR ? LIREX_RC_FAILURE : LIREX_RC_SUCCESS;
}

void TofFramePipeline::set_stream_preset(int32_t preset)
{
    if (preset == 20) {
        n_interleave_ = 4;
        n_pulses_ = 120;
    } else if (preset == 50) {
        n_interleave_ = 2;
        n_pulses_ = 360;
    }
    recompute_sizes();
}

LIREX_RC TofFramePipeline::start_streaming(int32_t preset)
{
    if (!connected() && connect_stream() != LIREX_RC_SUCCESS) {
        return LIREX_RC_STREAM_CREATE_FAILED;
    }
    set_stream_preset(preset);
    const uint32_t wanted = preset == 20 ? 480 : 720;
    for (uint32_t i = 0; i < format_count_; ++i) {
        if (derived_formats_[i].pulses != wanted) {
            continue;
        }
        if (stream_.set_format(stream_context_, static_cast<uint8_t>(i)) == TOFLIB_ERROR) {
            return LIREX_RC_FAILURE;
        }
        note_frame_size();
    }
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::set_streaming_format(uint8_t index)
{
    if (!connected_) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (index >= format_count_) {
        return LIREX_RC_INVALID_ARG;
    }
    const uint32_t w = derived_formats_[index].pulses;
    Lirex_TofPulsingConfig config{};
    config.mode = 0;
    if (w == 120 || w == 240 || w == 480) {
        config.interleave = w / 120;
        config.pulsesPerLine = 120;
    } else {
        config.interleave = w / 360;
        config.pulsesPerLine = 360;
    }
    config.pulsingParam = pulsing_param_;
    // Refused before the bridge is touched, so nothing changes.
    if (!layout_fits(config.interleave, config.pulsesPerLine, n_lines_)) {
        return LIREX_RC_INVALID_ARG;
    }
    if (stream_.set_format(stream_context_, index) == TOFLIB_ERROR) {
        return LIREX_RC_FAILURE;
    }
    note_frame_size();
    static_cast<void>(apply_pulsing_config(nullptr, config));
    print_layout_line();
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::get_streaming_formats(uint8_t* count, Lirex_StreamingFormatInfo* formats) const
{
    if (!connected_) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    *count = format_count_;
    std::copy_n(derived_formats_, format_count_, formats);
    return LIREX_RC_SUCCESS;
}

// --- acquisition ------------------------------------------------------------

void TofFramePipeline::note_frame_size()
{
    int32_t size = 0;
    if (stream_context_ != nullptr && stream_.get_frame_size(stream_context_, &size) == TOFLIB_OK && size > 0) {
        largest_frame_bytes_ = std::max<uint64_t>(largest_frame_bytes_, static_cast<uint64_t>(size));
    }
}

LIREX_RC TofFramePipeline::take_frame()
{
    int32_t expected = 0;
    if (stream_.get_frame_size(stream_context_, &expected) == TOFLIB_ERROR) {
        // No size to bound the copy by (or no context): no frame.
        return LIREX_RC_STREAM_CONTROL_FAILED;
    }
    largest_frame_bytes_ = std::max<uint64_t>(largest_frame_bytes_, expected > 0 ? uint64_t(expected) : 0);
    // A bridge that went away during the take hands out no frame: its link
    // is gone, as a command's is when the control link goes.
    const auto refused = [this] { return stream_lost() ? LIREX_RC_NOT_CONNECTED : LIREX_RC_STREAM_CONTROL_FAILED; };
    if (largest_frame_bytes_ <= sizeof frame_buffer_) {
        return stream_.get_frame(stream_context_, frame_buffer_) == TOFLIB_ERROR ? refused() : LIREX_RC_SUCCESS;
    }
    if (oversize_frame_.size() < largest_frame_bytes_) {
        oversize_frame_.resize(largest_frame_bytes_);
        // Starts from the current frame, so "no new frame" still repeats it.
        std::memcpy(oversize_frame_.data(), frame_buffer_, sizeof frame_buffer_);
    }
    if (stream_.get_frame(stream_context_, oversize_frame_.data()) == TOFLIB_ERROR) {
        return refused();
    }
    std::memcpy(frame_buffer_, oversize_frame_.data(), sizeof frame_buffer_);
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::frame_count(int32_t* count)
{
    *count = 0;
    if (!connected()) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    return stream_.get_queue_size(stream_context_, count) == TOFLIB_ERROR ? LIREX_RC_STREAM_CONTROL_FAILED
                                                                          : LIREX_RC_SUCCESS;
}

void TofFramePipeline::convert_planes(bool interleave, uint32_t* out) const
{
    const FrameLayout frame = layout();
    std::shared_ptr<const CorrectionPlan> plan;
    if (acquisition_correction_ && correct_planes_format_) {
        plan = depth_correction_->plan(frame.n_pulses, frame.n_lines);
    }
    krel::toflib::convert_planes(frame, interleave, line_reverse_, plan.get(), frame_buffer_, out);
}

void TofFramePipeline::convert_point_cloud(void* out) const
{
    std::memcpy(out, pcd_header_, kHeaderBytes);
    write_points(layout(), sw_interleave_, *geometry_, acquisition_correction_ ? depth_correction_.get() : nullptr,
                 frame_buffer_, static_cast<unsigned char*>(out) + kHeaderBytes);
}

LIREX_RC TofFramePipeline::acquire_planes(int32_t count, bool interleave, uint32_t* out, int32_t* acquired)
{
    for (int32_t i = 0; i < count; ++i) {
        if (const LIREX_RC rc = take_frame(); rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        convert_planes(interleave, out + size_t(i) * n_samples_);
    }
    *acquired = count;
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::acquire_raw(int32_t count, uint32_t* out, int32_t* acquired)
{
    for (int32_t i = 0; i < count; ++i) {
        if (const LIREX_RC rc = take_frame(); rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        widen_raw(layout(), frame_buffer_, out);
    }
    *acquired = count;
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::acquire_split(uint16_t* first, uint16_t* second)
{
    if (const LIREX_RC rc = take_frame(); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    split_pairs(layout(), frame_buffer_, first, second);
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::acquire_point_cloud(void* out)
{
    if (const LIREX_RC rc = take_frame(); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    convert_point_cloud(out);
    return LIREX_RC_SUCCESS;
}

std::optional<Frame> TofFramePipeline::take_next_frame(std::chrono::milliseconds wait)
{
    return stream_.take_next(stream_context_, wait);
}

std::shared_ptr<const FrameContext> TofFramePipeline::frame_context() const
{
    auto context = std::make_shared<FrameContext>();
    context->layout = layout();
    context->pulsing = pulsing_info();
    context->data_format = data_format_;
    context->sw_interleave = sw_interleave_;
    context->line_reverse = line_reverse_;
    context->geometry = geometry_->snapshot();
    if (acquisition_correction_) {
        auto plan = depth_correction_->plan(n_pulses_, n_lines_);
        context->point_correction = plan;
        if (correct_planes_format_) {
            context->plane_correction = std::move(plan);
        }
    }
    static_assert(sizeof context->pcd_header == kHeaderBytes);
    std::memcpy(context->pcd_header, pcd_header_, kHeaderBytes);
    return context;
}

}  // namespace krel::toflib
