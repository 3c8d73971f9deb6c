#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/toflib.h"
#include "tof/control_link.h"
#include "tof/frame_conversions.h"
#include "tof/frame_limits.h"
#include "tof/stream_library.h"
#include "toflib/Frame.h"

namespace krel::toflib {

class TofGeometry;
class TofDepthCorrection;
struct FrameContext;

// The one object behind every ToF-frame export: the frame layout with the
// sizes derived from it, the buffer that receives one raw frame, the
// streaming context with its formats, the point-cloud header, the geometry
// and (shared) the depth correction. It has no lock: its callers make one
// call at a time. Every table is a fixed-size member, so a layout change,
// a format selection or an acquisition allocates nothing.
class TofFramePipeline {
public:
    static constexpr size_t kHeaderLines = 10;
    static constexpr size_t kHeaderLineBytes = 32;
    static constexpr size_t kHeaderBytes = kHeaderLines * kHeaderLineBytes;
    static constexpr size_t kPointBytes = 16;

    explicit TofFramePipeline(std::shared_ptr<TofDepthCorrection> depth_correction,
                              const ControlLink& control = module_control_link(),
                              const StreamLibrary& stream = toflib_stream_library());
    // Disconnects and destroys a streaming context that close_stream() has
    // not ended.
    ~TofFramePipeline();
    TofFramePipeline(const TofFramePipeline&) = delete;
    TofFramePipeline& operator=(const TofFramePipeline&) = delete;

    // --- layout and module settings ---------------------------------
    // Takes over a pulsing configuration; -6 (nothing changed) for an
    // interleave other than 1, 2 or 4 or a layout beyond the tables.
    LIREX_RC apply_pulsing_config(void* connection, const Lirex_TofPulsingConfig& config);
    // 11 for data format 5 with more than 95 pulses on connection type 0.
    LIREX_RC check_data_format(uint32_t format) const;
    LIREX_RC apply_data_format(uint32_t format);
    // Writes the module's interleave code (two low bits of SPI register
    // 27 of device 4) and records whether the host interleaves.
    LIREX_RC set_sw_interleave(void* connection, bool on);
    void set_line_reverse(bool on) { line_reverse_ = on; }
    // A recording's host-interleave setting, taken over without a module.
    void restore_sw_interleave(bool on) { sw_interleave_ = on; }
    void set_acquisition_correction(bool on) { acquisition_correction_ = on; }
    // Hands the depth-correction values of a calibration blob (size bytes
    // read) to the depth-correction object.
    void load_calibration(const uint8_t* blob, size_t size);

    Lirex_PulsingInfo pulsing_info() const;
    uint32_t n_pixels() const { return n_pixels_; }
    uint32_t dimensions() const { return uint32_t{n_pulses_effective_} << 16 | n_lines_effective_; }
    uint32_t data_format() const { return data_format_; }
    FrameLayout layout() const;

    // --- stream control ----------------------------------------------
    // False also once the bridge went away: the stream has ended, and a
    // stop releases it so that the next connect starts afresh.
    bool connected() const { return connected_ && !stream_lost(); }
    bool stream_lost() const { return connected_ && stream_.lost != nullptr && stream_.lost(stream_context_); }
    uint32_t stream_connection_type() const { return stream_connection_type_; }
    LIREX_RC connect_stream();
    // Disconnects and destroys the streaming context: 0, 2 (disconnect
    // failed, context kept) or -8 (destroy failed).
    LIREX_RC close_stream();
    LIREX_RC config_streaming(int32_t start);
    LIREX_RC start_streaming(int32_t preset);
    LIREX_RC stop_streaming();
    LIREX_RC set_streaming_format(uint8_t index);
    LIREX_RC get_streaming_formats(uint8_t* count, Lirex_StreamingFormatInfo* formats) const;
    // Preset 20: 4 x 120 pulses, 50: 2 x 360; only the sizes follow.
    void set_stream_preset(int32_t preset);

    // --- acquisition (connection tested by the exports) ---------------
    LIREX_RC frame_count(int32_t* count);
    LIREX_RC acquire_planes(int32_t count, bool interleave, uint32_t* out, int32_t* acquired);
    LIREX_RC acquire_raw(int32_t count, uint32_t* out, int32_t* acquired);
    LIREX_RC acquire_split(uint16_t* first, uint16_t* second);
    LIREX_RC acquire_point_cloud(void* out);
    bool sw_interleave() const { return sw_interleave_; }

    // The frame API: the oldest queued frame with its stamp, waiting up to
    // `wait` (none when none came), and what its views need of the pipeline
    // as it stands now.
    std::optional<Frame> take_next_frame(std::chrono::milliseconds wait);
    std::shared_ptr<const FrameContext> frame_context() const;

    // Conversions of whatever frame_buffer() holds, without taking a frame.
    void convert_planes(bool interleave, uint32_t* out) const;
    void convert_point_cloud(void* out) const;

    // --- parts, for the exports and for inspection --------------------
    TofGeometry& geometry() { return *geometry_; }
    const TofGeometry& geometry() const { return *geometry_; }
    TofDepthCorrection& depth_correction() { return *depth_correction_; }
    const ControlLink& control() const { return control_; }
    const char* pcd_header() const { return &pcd_header_[0][0]; }
    uint16_t* frame_buffer() { return frame_buffer_; }

    // The interleave register byte: two low bits = 0 for host interleaving,
    // else interleave / 2; the upper six bits kept.
    static uint8_t interleave_register(uint8_t current, uint8_t n_interleave, bool sw_on);
    // Whether a layout fits the tables and the row and phase rule.
    static bool layout_fits(uint32_t interleave, uint32_t pulses, uint32_t lines);

private:
    void recompute_sizes();
    void write_count_lines();
    void print_layout_line() const;
    LIREX_RC take_frame();
    void note_frame_size();
    void end_stream_context();

    std::shared_ptr<TofDepthCorrection> depth_correction_;
    std::unique_ptr<TofGeometry> geometry_;
    const ControlLink& control_;
    const StreamLibrary& stream_;
    static const char* const kHeaderKeywords[kHeaderLines];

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
    uint16_t frame_buffer_[kFrameBufferBytes / 2] = {};
    toflib_context* stream_context_ = nullptr;
    bool connected_ = false;
    bool line_reverse_ = false;
    bool sw_interleave_ = false;
    uint32_t data_format_ = 1;
    char pcd_header_[kHeaderLines][kHeaderLineBytes] = {};
    uint32_t stream_connection_type_ = 1;
    uint8_t format_count_ = 0;
    toflib_stream_format stream_formats_[kMaxStreamFormats] = {};
    Lirex_StreamingFormatInfo derived_formats_[kMaxStreamFormats] = {};
    // The depth correction inside acquisition: planes only for data formats
    // 1 and 2, and only while the application has switched it on.
    bool correct_planes_format_ = true;
    bool acquisition_correction_ = false;
    // Frames queued under an earlier, larger expected size come out in that
    // size; the largest seen decides whether a frame is taken in place or
    // through `oversize_frame_` and cut to the frame buffer.
    uint64_t largest_frame_bytes_ = 0;
    std::vector<unsigned char> oversize_frame_;
};

}  // namespace krel::toflib
