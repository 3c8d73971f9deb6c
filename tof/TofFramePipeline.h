#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lirex/lirex.h"
#include "lirex/toflib.h"
#include "tof/StreamSession.h"
#include "tof/TofLayout.h"
#include "tof/control_link.h"
#include "tof/frame_conversions.h"
#include "tof/frame_limits.h"
#include "tof/stream_library.h"
#include "toflib/Frame.h"

namespace krel::toflib {

class TofGeometry;
class TofDepthCorrection;
struct FrameContext;

// The one object behind every ToF-frame export: the frame layout with its
// conversions (TofLayout), the stream session that owns the streaming
// context and takes frames (StreamSession), and the module settings that
// tie the two to the module.
//
// Threads: any export may call it from any thread. The layout is changed
// and read under its own lock; every sequence that changes it from outside
// (a pulsing configuration or data format sent to the module and applied,
// the startup read, a preset or stream-format selection) is serialised by
// the configuration lock, so the layout is always the one the module
// accepted last. Acquisitions are serialised by the session's frame lock.
// Lock order: the configuration lock before the module's transaction lock
// (a command to the module takes it inside); the global lock may be held
// around the stream session's locks (a library close), never around the
// configuration lock.
class TofFramePipeline {
public:
    static constexpr size_t kHeaderLines = TofLayout::kHeaderLines;
    static constexpr size_t kHeaderLineBytes = TofLayout::kHeaderLineBytes;
    static constexpr size_t kHeaderBytes = TofLayout::kHeaderBytes;
    static constexpr size_t kPointBytes = 16;

    // A module command: sends it and returns its result.
    using ModuleCommand = std::function<LIREX_RC()>;

    // `control` with `channel`: the module's command channel. `binding`
    // names the module's video bridge.
    TofFramePipeline(std::shared_ptr<TofDepthCorrection> depth_correction, const ControlLink& control, void* channel,
                     const StreamLibrary& stream = toflib_stream_library(), BridgeBinding binding = {});
    ~TofFramePipeline();
    TofFramePipeline(const TofFramePipeline&) = delete;
    TofFramePipeline& operator=(const TofFramePipeline&) = delete;

    // --- layout and module settings ---------------------------------
    // Held across a command to the module and the layout change that
    // follows it. Recursive: the operations below take it themselves.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock_configuration();

    // Takes over a pulsing configuration; -6 (nothing changed) for an
    // interleave other than 1, 2 or 4 or a layout beyond the tables.
    LIREX_RC apply_pulsing_config(const Lirex_TofPulsingConfig& config);
    // The same for a recording's layout: the module is not written.
    LIREX_RC apply_recorded_pulsing(const Lirex_TofPulsingConfig& config);
    // The pulsing-configuration command as one step: -6 before anything is
    // sent for a layout the pipeline cannot take (an interleave other than
    // 1, 2 or 4, a layout beyond the tables), else the command's result
    // when not 0, else the result of applying it.
    LIREX_RC set_pulsing_config(const Lirex_TofPulsingConfig& config, const ModuleCommand& send);
    // 11 for data format 5 with more than 95 pulses on connection type 0.
    LIREX_RC check_data_format(uint32_t format) const;
    LIREX_RC apply_data_format(uint32_t format);
    // The data-format command as one step: the check, then the command,
    // then the format applied when the module took it.
    LIREX_RC set_data_format(uint32_t format, const ModuleCommand& send);
    // Writes the module's interleave code (two low bits of SPI register
    // 27 of device 4) and records whether the host interleaves.
    LIREX_RC set_sw_interleave(bool on);
    void set_line_reverse(bool on) { layout_.set_line_reverse(on); }
    // A recording's host-interleave setting, taken over without a module.
    void restore_sw_interleave(bool on) { layout_.set_sw_interleave(on); }
    void set_acquisition_correction(bool on) { layout_.set_acquisition_correction(on); }
    // Hands the depth-correction values of a calibration blob (size bytes
    // read) to the depth-correction object.
    void load_calibration(const uint8_t* blob, size_t size) { layout_.load_calibration(blob, size); }
    // The startup read found a module layout the pipeline refuses: its
    // frames are not converted until a layout is applied.
    void note_refused_module_layout() { layout_.note_refused_module_layout(); }

    Lirex_PulsingInfo pulsing_info() const { return layout_.pulsing_info(); }
    uint32_t n_pixels() const { return layout_.n_pixels(); }
    uint32_t dimensions() const { return layout_.dimensions(); }
    uint32_t data_format() const { return layout_.data_format(); }
    FrameLayout layout() const { return layout_.frame_layout(); }
    TofLayout& frame_layout() { return layout_; }

    // --- stream control ----------------------------------------------
    // False also once the bridge went away: the stream has ended, and a
    // stop releases it so that the next connect starts afresh.
    bool connected() const { return stream_.connected(); }
    // The stream is being closed or was shut down with the library.
    bool stream_closing() const
    {
        const StreamSession::State state = stream_.state();
        return state == StreamSession::State::Closing || state == StreamSession::State::Closed;
    }
    uint32_t stream_connection_type() const { return stream_.connection_type(); }
    LIREX_RC connect_stream();
    // Disconnects and destroys the streaming context: 0, 2 (disconnect
    // failed, context kept) or -8 (destroy failed). A frame wait in
    // progress ends with -10; a later connect makes a new context.
    LIREX_RC close_stream() { return stream_.close(); }
    // The same when the library closes: the stream stays closed, so an
    // export that still holds the pipeline cannot connect it again.
    LIREX_RC shut_down_stream() { return stream_.shut_down(); }
    LIREX_RC config_streaming(int32_t start) { return stream_.run(start == 1); }
    LIREX_RC start_streaming(int32_t preset);
    LIREX_RC stop_streaming()
    {
        if (stream_.lost()) {
            return stream_.close() == LIREX_RC_SUCCESS ? LIREX_RC_SUCCESS : LIREX_RC_FAILURE;
        }
        return stream_.stop();
    }
    LIREX_RC set_streaming_format(uint8_t index);
    LIREX_RC get_streaming_formats(uint8_t* count, Lirex_StreamingFormatInfo* formats) const
    {
        return stream_.formats(count, formats);
    }
    // Preset 20: 4 x 120 pulses, 50: 2 x 360. The whole layout follows, as
    // for a pulsing configuration: sizes, header lines, the correction grid
    // and the geometry. The module is not written.
    void set_stream_preset(int32_t preset);

    // --- acquisition (connection tested by the exports) ---------------
    // 11 while the module holds a layout the pipeline refused; -10 when
    // the stream was closed before or during the wait.
    LIREX_RC frame_count(int32_t* count);
    LIREX_RC acquire_planes(int32_t count, bool interleave, uint32_t* out, int32_t* acquired);
    LIREX_RC acquire_raw(int32_t count, uint32_t* out, int32_t* acquired);
    LIREX_RC acquire_split(uint16_t* first, uint16_t* second);
    LIREX_RC acquire_point_cloud(void* out);
    bool sw_interleave() const { return layout_.sw_interleave(); }

    // The frame API: the oldest queued frame with its stamp, waiting up to
    // `wait` (none when none came, or when the stream was closed
    // meanwhile), and what its views need of the layout as it stands now.
    std::optional<Frame> take_next_frame(std::chrono::milliseconds wait) { return stream_.take_next(wait); }
    std::shared_ptr<const FrameContext> frame_context() const { return layout_.frame_context(); }

    // --- parts, for inspection by a single thread (tests) -------------
    const TofGeometry& geometry() const { return layout_.geometry(); }
    TofDepthCorrection& depth_correction() { return layout_.depth_correction(); }
    // The module's command channel, for the startup reads.
    const ControlLink& control() const { return control_; }
    void* channel() const { return channel_; }
    const char* pcd_header() const { return layout_.pcd_header(); }
    uint16_t* frame_buffer() { return stream_.frame_buffer(); }

    // The interleave register byte: two low bits = 0 for host interleaving,
    // else interleave / 2; the upper six bits kept.
    static uint8_t interleave_register(uint8_t current, uint8_t n_interleave, bool sw_on);

private:
    void print_layout_line() const;
    // The layout follows a preset or stream format: sizes, header, grid
    // and geometry; the module is not written.
    LIREX_RC follow_stream_layout(uint32_t interleave, uint32_t pulses);
    // A warning when the layout the stream's frames have is not the one
    // the module is set to: the frames follow the stream format, and the
    // caller is told so rather than left to wonder.
    void warn_if_unlike_module(uint32_t interleave, uint32_t pulses) const;
    LIREX_RC acquire(int32_t count, const std::function<void(int32_t, const uint16_t*)>& convert);

    const ControlLink& control_;
    void* const channel_;
    std::recursive_mutex configuration_mutex_;
    TofLayout layout_;
    // The module's interleave factor and pulses per line, once its pulsing
    // configuration was read or set.
    struct ModuleFactors {
        uint32_t interleave;
        uint32_t pulses;
    };
    std::optional<ModuleFactors> module_factors_;
    StreamSession stream_;
};

}  // namespace krel::toflib
