/*
 * Chooses a video format, starts the stream and copies frames out of it. The command line becomes
 * a StreamChoice, StreamRun starts the stream from it and records the resulting layout, and
 * ImageGrabber sizes its buffers from that layout. A flag shared by the whole process remembers
 * that the bridge is connected, so it must be cleared with forget_video_bridge once the bridge has
 * gone away.
 */
#include "video_stream.h"

#include <algorithm>
#include <string>

#include "lirex/lirex_sim.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

// Set after a successful connect or preset start and cleared only by forget_video_bridge; stopping
// a stream leaves it as it is.
bool g_bridge_connected = false;

// Gives a missing bridge the no-device exit code, where check_rc would report a module error.
[[noreturn]] void no_bridge(int32_t rc)
{
    throw ToolError(kExitNoDevice, "no video bridge: " + describe_rc(rc) +
                                       "; is the module's USB video bridge (04b4:00c3) plugged in? 'lirexctl "
                                       "list' shows the video nodes, '--virtual' uses the virtual module");
}

}  // namespace

StreamChoice stream_choice_from(const CommandLine& line)
{
    StreamChoice choice;
    const auto preset = line.value("--preset");
    const auto format = line.value("--format");
    if (preset && format)
        throw usage_error("choose --preset or --format, not both");
    if (preset) {
        choice.kind = StreamChoice::Kind::Preset;
        choice.value = static_cast<uint32_t>(parse_unsigned(*preset, "--preset", 20, 50));
        // The bounds passed to the parser would let 30 through, so the two valid values are
        // compared one by one.
        if (choice.value != 20 && choice.value != 50)
            throw usage_error("--preset must be 20 (4 x 120 pulses) or 50 (2 x 360 pulses), got " + *preset);
    } else if (format) {
        choice.kind = StreamChoice::Kind::Format;
        choice.value = static_cast<uint32_t>(parse_unsigned(*format, "--format", 0, 15));
        // An empty list means the formats could not be read, so the check is skipped here and
        // StreamRun repeats it after connecting. With 4 formats, 4 is refused and the message
        // names 0..3.
        const auto formats = bridge_formats_without_library(line.has("--virtual"));
        if (!formats.empty() && choice.value >= formats.size())
            throw usage_error("--format " + std::to_string(choice.value) + " does not exist: the bridge offers " +
                              std::to_string(formats.size()) + " (0.." + std::to_string(formats.size() - 1) +
                              ", see 'lirexctl info')");
    }
    return choice;
}

// Asks the bridge through a toflib context of its own and releases it before returning, leaving
// g_bridge_connected untouched. Any failure gives an empty list, not an error.
std::vector<toflib_stream_format> bridge_formats_without_library(bool virtual_module)
{
    std::vector<toflib_stream_format> formats;
    if (virtual_module && LirexSim_Install() != 0)
        return formats;
    toflib_context* ctx = nullptr;
    if (toflib_create(&ctx) == TOFLIB_OK) {
        int32_t type = 0;
        if (toflib_connect(ctx, &type) == TOFLIB_OK) {
            uint8_t count = 0;
            // The count is 8 bits wide, so 255 slots hold the largest number it can report and the
            // copy below stays within the vector.
            std::vector<toflib_stream_format> all(255);
            if (toflib_stream_get_formats(ctx, &count, all.data()) == TOFLIB_OK)
                formats.assign(all.begin(), all.begin() + count);
            toflib_disconnect(ctx);
        }
        toflib_destroy(ctx);
    }
    // Reached whether or not the query worked, so that an installed virtual module is always
    // removed again; a failed install has already returned above.
    if (virtual_module)
        LirexSim_Uninstall();
    return formats;
}

Lirex_PulsingInfo current_layout()
{
    Lirex_PulsingInfo info{};
    check_rc("reading the frame layout", Lirex_GetPulsingInfo(&info));
    return info;
}

std::vector<Lirex_StreamingFormatInfo> connect_video_bridge()
{
    // Connects only once; later calls go straight to listing the formats. If the connect throws,
    // the flag stays false and the next call tries again.
    if (!g_bridge_connected) {
        const int32_t rc = Lirex_EnableFrameCapture();
        if (rc == LIREX_RC_NOT_CONNECTED || rc == LIREX_RC_STREAM_CREATE_FAILED)
            no_bridge(rc);
        check_rc("connecting the video bridge", rc);
        g_bridge_connected = true;
    }
    uint8_t count = 0;
    Lirex_StreamingFormatInfo formats[16] = {};
    check_rc("listing the stream formats", Lirex_UVC_GetStreamingFormats(&count, formats));
    // The array has 16 entries, so a larger count is cut to 16 to keep the range inside it.
    return {formats, formats + std::min<uint8_t>(count, 16)};
}

// Makes the next connect_video_bridge call the library again. StreamReconnect::restart uses it
// after dropping a dead stream and after each failed attempt.
void forget_video_bridge() { g_bridge_connected = false; }

StreamRun::StreamRun(const StreamChoice& choice)
{
    // A preset starts the stream in a single library call, without listing or selecting a format,
    // so the bridge is marked as connected here.
    if (choice.kind == StreamChoice::Kind::Preset) {
        const int32_t rc = Lirex_TofStartStreaming(static_cast<int32_t>(choice.value));
        if (rc == LIREX_RC_STREAM_CREATE_FAILED)
            no_bridge(rc);
        check_rc("starting preset " + std::to_string(choice.value), rc);
        g_bridge_connected = true;
        layout_ = current_layout();
        return;
    }
    const auto formats = connect_video_bridge();
    if (formats.empty())
        throw ToolError(kExitNoDevice, "the video bridge offers no stream formats");
    if (choice.kind == StreamChoice::Kind::Format) {
        if (choice.value >= formats.size())
            throw usage_error("--format " + std::to_string(choice.value) + " does not exist: the bridge offers " +
                              std::to_string(formats.size()) + " (0.." + std::to_string(formats.size() - 1) +
                              ", see 'lirexctl info')");
        format_index_ = choice.value;
    } else {
        // The format whose derived layout is the module's current one, so
        // the frames the module sends fit the frame the stream expects.
        const auto now = current_layout();
        // Index 0 remains if no format has the module's pulse count; otherwise the first match
        // wins.
        format_index_ = 0;
        for (size_t i = 0; i < formats.size(); ++i) {
            if (formats[i].pulses == now.pulsesEffective) {
                format_index_ = static_cast<uint32_t>(i);
                break;
            }
        }
    }
    check_rc("selecting stream format " + std::to_string(format_index_), Lirex_UVC_SetStreamingFormat(format_index_));
    // Read after the selection, so that layout_ describes the stream as it now runs and not the
    // layout used for matching above.
    layout_ = current_layout();
}

// The result is ignored, since a destructor must not throw.
StreamRun::~StreamRun() { Lirex_TofStopStreaming(); }

void interleave_on_host(void* link)
{
    check_rc("switching to interleaving on the host", Lirex_SetSwInterleaving(link, 1));
}

// Widening to size_t before multiplying keeps the pixel count from overflowing a narrower type.
// planes_ is filled only with a control link; without one, grab uses the call that writes 16-bit
// images directly.
ImageGrabber::ImageGrabber(void* link, const Lirex_PulsingInfo& layout)
    : link_(link), pixels_(size_t{layout.pulsesEffective} * layout.linesEffective)
{
    if (link_ != nullptr)
        planes_.resize(layout.samples);
}

void ImageGrabber::grab(std::vector<uint16_t>& range, std::vector<uint16_t>& intensity)
{
    // Both vectors get one value per pixel on each call, so a caller can pass the same pair again
    // without reallocating.
    range.resize(pixels_);
    intensity.resize(pixels_);
    if (link_ == nullptr) {
        check_rc("acquiring a frame", Lirex_TofGetFrame(range.data(), intensity.data()));
        return;
    }
    int32_t acquired = 0;
    check_rc("acquiring a frame", Lirex_AcquireTofFrames(link_, 1, planes_.data(), &acquired));
    // The loop reads up to index 2 * pixels_ - 1: with 10 pixels, ranges are 0..9 and intensities
    // 10..19, so at least 20 values are needed.
    if (planes_.size() < 2 * pixels_)
        throw ToolError(kExitModuleError, "the frame holds fewer than two values per pixel");
    // Plane 0 holds the ranges, plane 1 the intensities, 16-bit values
    // widened to 32 bits.
    for (size_t i = 0; i < pixels_; ++i) {
        range[i] = static_cast<uint16_t>(planes_[i]);
        intensity[i] = static_cast<uint16_t>(planes_[pixels_ + i]);
    }
}

}  // namespace lirexctl
