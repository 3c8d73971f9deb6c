#include "tof/TofFramePipeline.h"

#include "base/log.h"

namespace krel::toflib {
namespace {

constexpr uint32_t kInterleaveDevice = 4;
constexpr uint16_t kInterleaveAddress = 27;
constexpr size_t kSpiBytes = 7;
constexpr uint32_t kRawLines = 720;

}  // namespace

TofFramePipeline::TofFramePipeline(std::shared_ptr<TofDepthCorrection> depth_correction,
                                   const ControlLink& control, void* channel, const StreamLibrary& stream,
                                   BridgeBinding binding)
    : control_(control), channel_(channel), layout_(std::move(depth_correction)), stream_(stream, std::move(binding))
{
}

TofFramePipeline::~TofFramePipeline() = default;

std::unique_lock<std::recursive_mutex> TofFramePipeline::lock_configuration()
{
    return std::unique_lock(configuration_mutex_);
}

LIREX_RC TofFramePipeline::apply_pulsing_config(const Lirex_TofPulsingConfig& config)
{
    const auto configuring = lock_configuration();
    if (const LIREX_RC rc = layout_.apply_pulsing(config); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    module_factors_ = ModuleFactors{config.interleave & 0xFFu, config.pulsesPerLine};
    // The module's interleave setting follows the new factor; its result
    // does not decide the layout.
    static_cast<void>(set_sw_interleave(layout_.sw_interleave()));
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::apply_recorded_pulsing(const Lirex_TofPulsingConfig& config)
{
    const auto configuring = lock_configuration();
    return layout_.apply_pulsing(config);
}

LIREX_RC TofFramePipeline::set_pulsing_config(const Lirex_TofPulsingConfig& config, const ModuleCommand& send)
{
    const auto configuring = lock_configuration();
    // Refused before it is sent, so the module keeps the layout the
    // pipeline holds.
    if (!layout_.accepts(config)) {
        return LIREX_RC_INVALID_ARG;
    }
    if (const LIREX_RC rc = send(); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    return apply_pulsing_config(config);
}

LIREX_RC TofFramePipeline::check_data_format(uint32_t format) const
{
    return layout_.data_format_allowed(format, stream_.connection_type()) ? LIREX_RC_SUCCESS
                                                                          : LIREX_RC_FORMAT_NOT_SUPPORTED;
}

LIREX_RC TofFramePipeline::apply_data_format(uint32_t format)
{
    const auto configuring = lock_configuration();
    // The layout computes the frame size for the new format, and the session must then expect that
    // size, so the order is fixed.
    const uint32_t frame_bytes = layout_.apply_data_format(format);
    return stream_.set_frame_size(frame_bytes) ? LIREX_RC_SUCCESS : LIREX_RC_INVALID_ARG;
}

LIREX_RC TofFramePipeline::set_data_format(uint32_t format, const ModuleCommand& send)
{
    const auto configuring = lock_configuration();
    // The check depends on the current layout as well as the format. Holding the lock from here to
    // the end keeps another configuration sequence from changing the layout between the check and
    // the apply.
    if (const LIREX_RC rc = check_data_format(format); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    if (const LIREX_RC rc = send(); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    return apply_data_format(format);
}

uint8_t TofFramePipeline::interleave_register(uint8_t current, uint8_t n_interleave, bool sw_on)
{
    // Interleave 1, 2 and 4 give codes 0, 1 and 2. With current = 0xA7 and interleave 4 the result
    // is 0xA6 in module interleaving and 0xA4 in host interleaving.
    const uint8_t code = sw_on ? 0 : static_cast<uint8_t>(n_interleave / 2);
    return static_cast<uint8_t>((current & ~0x03u) | (code & 0x03u));
}

LIREX_RC TofFramePipeline::set_sw_interleave(bool on)
{
    const auto configuring = lock_configuration();
    uint8_t data[kSpiBytes] = {};
    LIREX_RC rc = control_.spi_peek(channel_, kInterleaveDevice, kInterleaveAddress, 1, data);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    data[0] = interleave_register(data[0], layout_.interleave(), on);
    rc = control_.spi_poke(channel_, kInterleaveDevice, kInterleaveAddress, 1, data);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    layout_.set_sw_interleave(on);
    return LIREX_RC_SUCCESS;
}

// --- stream control -------------------------------------------------------

void TofFramePipeline::print_layout_line() const
{
    const Lirex_PulsingInfo info = layout_.pulsing_info();
    krel::log::print(krel::log::Level::Info, "n_pulses_effective_:%d, n_lines_effective_:%d, frame_total_bytes_:%d\n",
                     static_cast<int>(info.pulsesEffective), static_cast<int>(info.linesEffective),
                     static_cast<int>(layout_.frame_total_bytes()));
}

LIREX_RC TofFramePipeline::connect_stream()
{
    const auto configuring = lock_configuration();
    // The bridge was unplugged: its context can stream no more.
    if (stream_.lost()) {
        // The old context has to be released before a new one is made; if closing fails, its
        // result is returned and no connect is tried.
        if (const LIREX_RC rc = stream_.close(); rc != LIREX_RC_SUCCESS) {
            return rc;
        }
    }
    if (stream_.connected()) {
        return LIREX_RC_SUCCESS;  // one streaming context per pipeline
    }
    const LIREX_RC rc = stream_.connect(layout_.bytes_per_pixel());
    if (rc == LIREX_RC_SUCCESS) {
        print_layout_line();
    }
    return rc;
}

LIREX_RC TofFramePipeline::follow_stream_layout(uint32_t interleave, uint32_t pulses)
{
    return layout_.apply_factors(interleave, pulses);
}

void TofFramePipeline::warn_if_unlike_module(uint32_t interleave, uint32_t pulses) const
{
    if (!module_factors_ || (module_factors_->interleave == interleave && module_factors_->pulses == pulses)) {
        return;
    }
    const ModuleFactors& m = *module_factors_;
    krel::log::print(krel::log::Level::Warning,
                     "the stream's frames are %u x %u pixels (%u pulses, interleave %u), but the module is set to "
                     "%u x %u (%u pulses, interleave %u): the frames follow the stream format, not the setting\n",
                     interleave * pulses, kRawLines / interleave, pulses, interleave, m.interleave * m.pulses,
                     m.interleave == 0 ? 0u : kRawLines / m.interleave, m.pulses, m.interleave);
}

void TofFramePipeline::set_stream_preset(int32_t preset)
{
    const auto configuring = lock_configuration();
    if (preset == 20) {
        static_cast<void>(follow_stream_layout(4, 120));
        warn_if_unlike_module(4, 120);
    } else if (preset == 50) {
        static_cast<void>(follow_stream_layout(2, 360));
        warn_if_unlike_module(2, 360);
    }
}

LIREX_RC TofFramePipeline::start_streaming(int32_t preset)
{
    const auto configuring = lock_configuration();
    // A lost stream also counts as not connected, so it gets here and connect_stream replaces it.
    // The particular connect error is folded into one result.
    if (!connected() && connect_stream() != LIREX_RC_SUCCESS) {
        return LIREX_RC_STREAM_CREATE_FAILED;
    }
    set_stream_preset(preset);
    // These are the pulses per line of the presets: 4 x 120 = 480 for preset 20 and 2 x 360 = 720
    // for preset 50. Every other preset value also looks for 720.
    const uint32_t wanted = preset == 20 ? 480 : 720;
    bool selected = false;
    if (const LIREX_RC rc = stream_.select_formats_of(wanted, &selected); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    // A selected format sets the expected size itself; without one the
    // frames are expected in the preset's size.
    if (!selected && !stream_.set_frame_size(layout_.frame_total_bytes())) {
        return LIREX_RC_FAILURE;
    }
    return LIREX_RC_SUCCESS;
}

LIREX_RC TofFramePipeline::set_streaming_format(uint8_t index)
{
    const auto configuring = lock_configuration();
    uint32_t w = 0;
    if (const LIREX_RC rc = stream_.derived_pulses(index, &w); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    uint32_t interleave = 0;
    uint32_t pulses = 0;
    if (w == 120 || w == 240 || w == 480) {
        interleave = w / 120;
        pulses = 120;
    } else {
        interleave = w / 360;
        pulses = 360;
    }
    // Refused before the bridge is touched, so nothing changes.
    if (!TofLayout::fits(interleave, pulses, kRawLines)) {
        return LIREX_RC_INVALID_ARG;
    }
    if (const LIREX_RC rc = stream_.select_format(index); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    static_cast<void>(follow_stream_layout(interleave, pulses));
    print_layout_line();
    warn_if_unlike_module(interleave, pulses);
    return LIREX_RC_SUCCESS;
}

// --- acquisition ------------------------------------------------------------

LIREX_RC TofFramePipeline::frame_count(int32_t* count)
{
    *count = 0;
    return stream_.queued_frames(count);
}

LIREX_RC TofFramePipeline::acquire(int32_t count, const std::function<void(int32_t, const uint16_t*)>& convert)
{
    // Tested before the session is asked for a frame, so a refused module layout gives an
    // immediate result instead of a wait.
    if (layout_.module_layout_refused()) {
        return LIREX_RC_FORMAT_NOT_SUPPORTED;
    }
    return stream_.acquire(count, convert);
}

LIREX_RC TofFramePipeline::acquire_planes(int32_t count, bool interleave, uint32_t* out, int32_t* acquired)
{
    const LIREX_RC rc = acquire(count, [&](int32_t i, const uint16_t* raw) {
        // The frame index i goes along with the shared output pointer, so the conversion can tell
        // the frames of one call apart.
        layout_.convert_planes(raw, interleave, out, static_cast<size_t>(i));
    });
    // The caller's count is written on success alone; after a failure it keeps its former value,
    // even if some frames were already converted.
    if (rc == LIREX_RC_SUCCESS) {
        *acquired = count;
    }
    return rc;
}

LIREX_RC TofFramePipeline::acquire_raw(int32_t count, uint32_t* out, int32_t* acquired)
{
    const LIREX_RC rc = acquire(count, [&](int32_t, const uint16_t* raw) { layout_.widen(raw, out); });
    if (rc == LIREX_RC_SUCCESS) {
        *acquired = count;
    }
    return rc;
}

LIREX_RC TofFramePipeline::acquire_split(uint16_t* first, uint16_t* second)
{
    // Takes exactly one frame and separates it into the two caller buffers inside the callback,
    // while the session provides the raw data.
    return acquire(1, [&](int32_t, const uint16_t* raw) { layout_.split(raw, first, second); });
}

LIREX_RC TofFramePipeline::acquire_point_cloud(void* out)
{
    return acquire(1, [&](int32_t, const uint16_t* raw) { layout_.convert_point_cloud(raw, out); });
}

}  // namespace krel::toflib
