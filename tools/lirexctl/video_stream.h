#pragma once

#include <cstdint>
#include <vector>

#include "command_line.h"
#include "lirex/lirex.h"
#include "lirex/toflib.h"

namespace lirexctl {

// Which stream format a capture runs with: --preset 20|50, --format INDEX,
// or by default the format that matches the module's current layout.
struct StreamChoice {
    enum class Kind { Auto, Preset, Format } kind = Kind::Auto;
    uint32_t value = 0;
};

// Checks the choice before the library opens: an index beyond the
// bridge's formats is refused at once (with --virtual, the virtual
// bridge's), when the bridge can be asked.
StreamChoice stream_choice_from(const CommandLine& line);

// The video bridge's formats through the streaming interface alone, which
// needs no open library and no control link: quick. Empty when no bridge
// answers.
std::vector<toflib_stream_format> bridge_formats_without_library(bool virtual_module);

// Connects the video bridge (once per process) and lists its formats with
// the layouts derived from them. Throws kExitNoDevice without a bridge.
std::vector<Lirex_StreamingFormatInfo> connect_video_bridge();
// After the bridge went away: the next connect_video_bridge connects again.
void forget_video_bridge();

// The stream running with the chosen format; stopped when the object ends.
class StreamRun {
public:
    explicit StreamRun(const StreamChoice& choice);
    ~StreamRun();
    StreamRun(const StreamRun&) = delete;
    StreamRun& operator=(const StreamRun&) = delete;

    // The frame layout after the format selection.
    const Lirex_PulsingInfo& layout() const { return layout_; }
    uint32_t format_index() const { return format_index_; }

private:
    Lirex_PulsingInfo layout_{};
    uint32_t format_index_ = 0;
};

Lirex_PulsingInfo current_layout();

// --host-interleave: the host folds the raw lines into output lines and
// the module is told to send them unfolded (writes its interleave register,
// two commands over the control link).
void interleave_on_host(void* link);

// Range and intensity images in output order. With a control link they
// come from the channel planes, which the library interleaves on the host
// when host interleaving is on; without one from the frame's value pairs
// in the order the module sent them.
class ImageGrabber {
public:
    ImageGrabber(void* link, const Lirex_PulsingInfo& layout);
    void grab(std::vector<uint16_t>& range, std::vector<uint16_t>& intensity);

private:
    void* link_;
    size_t pixels_;
    std::vector<uint32_t> planes_;
};

}  // namespace lirexctl
