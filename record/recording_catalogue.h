#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "record/mcap/reader.h"
#include "record/messages.h"

namespace lirex::record {

// Which recorded raw frames a playback delivers. A frame is played when it
// decodes, holds exactly the bytes its layout needs, has the layout and
// data format the playback runs with, and was captured after the frame
// played before it (a chunk written twice would replay frames again).
class FrameFilter {
public:
    enum class Verdict { Play, Duplicate, WrongSize, OtherLayout, Undecodable };

    FrameFilter(const Lirex_PulsingInfo& layout, uint32_t data_format) : layout_(layout), data_format_(data_format) {}
    // Decodes the message into frame and judges it; a played frame moves
    // the filter on.
    Verdict judge(const uint8_t* data, size_t size, RawFrameMessage& frame);
    // A new pass through the file.
    void restart() { have_last_ = false; }

private:
    Lirex_PulsingInfo layout_;
    uint32_t data_format_;
    bool have_last_ = false;
    int64_t last_ns_ = 0;
};

// The bytes of one frame in a layout.
uint64_t frame_bytes_of(const Lirex_PulsingInfo& layout);
bool same_layout(const Lirex_PulsingInfo& a, const Lirex_PulsingInfo& b);

// A whole-file survey of a recording: its settings at the start, the
// layout its frames are played in, and what a playback steps over.
struct RecordingCatalogue {
    uint16_t raw_channel = 0;
    uint16_t settings_channel = 0;
    // The first settings message; when no settings message can be read
    // (its chunk is damaged), what the frames themselves tell: layout, data
    // format and one stream format that carries them.
    SettingsMessage start;
    bool settings_recorded = false;
    Lirex_PulsingInfo layout{};  // of the played frames
    uint32_t data_format = 0;

    uint64_t recorded = 0;  // raw frame messages read
    uint64_t playable = 0;  // delivered by one pass
    uint64_t duplicates = 0;
    uint64_t wrong_size = 0;
    uint64_t other_layout = 0;
    uint64_t undecodable = 0;
    // Raw frames in damaged chunks, as their message indexes tell, and the
    // damaged parts whose count is not known.
    uint64_t lost = 0;
    uint64_t lost_unknown = 0;
    std::vector<mcap::Damage> damage;
    int64_t first_ns = 0;  // monotonic capture times of the first and last played frame
    int64_t last_ns = 0;
    // The first frame whose layout or data format differs, as text.
    std::string layout_change;

    bool damaged() const
    {
        return duplicates + wrong_size + other_layout + undecodable + lost + lost_unknown != 0 || !damage.empty();
    }
    // One line for each kind of damage found (empty when none).
    std::vector<std::string> problems() const;
};

// Surveys an open reader. False with why for a file that holds no raw
// frames of this system at all.
bool catalogue_recording(const mcap::Reader& reader, RecordingCatalogue& out, std::string& why);

}  // namespace lirex::record
