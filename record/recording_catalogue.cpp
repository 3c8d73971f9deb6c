/*
 * Surveys a recording in one pass before it is played: it finds the raw and settings channels,
 * takes the layout of the first whole frame as the one to play in, and sorts each raw message into
 * playable or one kind of reject. FrameFilter holds the rules for that choice, so the counts tell
 * what one playback pass delivers. Where the settings or the frames are missing, one fills in for
 * the other as far as it can. problems() puts the finished catalogue into words, so it is of use
 * only after catalogue_recording().
 */
#include "record/recording_catalogue.h"

#include <cstring>

namespace lirex::record {

namespace {

// A frame interval for a stream format made up from the frames (30 Hz),
// in 100 ns units.
constexpr uint32_t kMadeUpInterval = 333'333;

std::string layout_text(const Lirex_PulsingInfo& l, uint32_t data_format)
{
    return std::to_string(l.pulsesEffective) + " x " + std::to_string(l.linesEffective) + " pixels (interleave " +
           std::to_string(l.interleave) + ", " + std::to_string(l.pulses) + " pulses), data format " +
           std::to_string(data_format);
}

}  // namespace

uint64_t frame_bytes_of(const Lirex_PulsingInfo& layout)
{
    // Widening the first factor makes the whole product 64-bit. For example, 320 pulses x 240
    // lines x 4 bytes gives 307200.
    return uint64_t{layout.pulsesEffective} * layout.linesEffective * layout.bytesPerPixel;
}

bool same_layout(const Lirex_PulsingInfo& a, const Lirex_PulsingInfo& b)
{
    // A bytewise comparison: a difference in any field makes another layout, even when the frame
    // size stays the same.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The tests run from cheap trust in the bytes to comparison with earlier frames, and the first
// that fails gives the verdict. frame is filled for WrongSize, OtherLayout and Duplicate too, so
// the caller can report on it.
FrameFilter::Verdict FrameFilter::judge(const uint8_t* data, size_t size, RawFrameMessage& frame)
{
    if (!decode(data, size, frame))
        return Verdict::Undecodable;
    // Zero is refused separately, because a layout without lines or pulses needs 0 bytes and an
    // empty frame would match it.
    if (frame.size == 0 || frame.size != frame_bytes_of(frame.layout))
        return Verdict::WrongSize;
    if (!same_layout(frame.layout, layout_) || frame.data_format != data_format_)
        return Verdict::OtherLayout;
    // Only a played frame moves last_ns_. Capture times 100, 200, 100, 200, 300 therefore play 100
    // and 200, give two duplicates, and play 300. The first frame of a pass has nothing to be
    // compared with and passes at any time.
    if (have_last_ && frame.monotonic_ns <= last_ns_)
        return Verdict::Duplicate;
    have_last_ = true;
    last_ns_ = frame.monotonic_ns;
    return Verdict::Play;
}

std::vector<std::string> RecordingCatalogue::problems() const
{
    std::vector<std::string> out;
    for (const mcap::Damage& d : damage) {
        std::string line = d.what;
        // The losses are kept by channel. A damaged part with known losses but no entry for the
        // raw channel cost no raw frames and reports 0.
        const auto raw = d.lost.find(raw_channel);
        if (d.lost_known)
            line += ": " + std::to_string(raw != d.lost.end() ? raw->second : 0) + " frames lost";
        else
            line += ": the frames in it are lost (how many is not known)";
        out.push_back(line);
    }
    auto count = [&](uint64_t n, const char* what) {
        if (n != 0)
            out.push_back(std::to_string(n) + " " + what);
    };
    count(duplicates, "frames recorded twice (played once)");
    count(wrong_size, "frames whose size does not match their layout (not played)");
    count(undecodable, "frame messages that do not decode (not played)");
    count(other_layout, "frames in another layout or data format (not played)");
    // Tested apart from the counts: damaged() does not look at the settings, so this line can
    // appear for a recording it calls undamaged.
    if (!settings_recorded)
        out.push_back("no readable settings message: the calibration and the module's settings are not known");
    return out;
}

bool catalogue_recording(const mcap::Reader& reader, RecordingCatalogue& out, std::string& why)
{
    // Starts from an empty catalogue, so one object can be used for several files; after a false
    // return it holds whatever was found so far.
    out = RecordingCatalogue{};
    bool raw = false;
    bool settings = false;
    for (const auto& [id, channel] : reader.channels()) {
        const auto schema = reader.schemas().find(channel.schema_id);
        if (schema == reader.schemas().end())
            continue;
        // Topic and type must both match, since the decoders further down expect exactly these
        // messages. If several channels match, the last one visited is used.
        if (channel.topic == kRawTopic && schema->second.name == kRawFrameType) {
            out.raw_channel = id;
            // A flag is needed besides the id, because 0 is also what raw_channel holds when
            // nothing was found.
            raw = true;
        } else if (channel.topic == kSettingsTopic && schema->second.name == kSettingsType) {
            out.settings_channel = id;
            settings = true;
        }
    }
    if (!raw) {
        why = std::string("it holds no raw frames of this system (no ") + kRawTopic + " channel)";
        return false;
    }

    // The played layout is that of the first whole frame: the frames are
    // what plays, and a settings message written before the stream ran may
    // tell another layout (the recorder then writes a new one).
    bool have_layout = false;
    // A placeholder that judges nothing: it is replaced once the first whole frame gives the
    // layout. The lambda below holds it by reference and so sees the replacement.
    FrameFilter filter({}, 0);
    RawFrameMessage frame;
    auto judge = [&](const uint8_t* data, size_t size) {
        const FrameFilter::Verdict v = filter.judge(data, size, frame);
        switch (v) {
        case FrameFilter::Verdict::Play:
            // The filter lets only rising capture times through, so the first played frame has the
            // earliest time and the latest one played so far has the last.
            if (out.playable++ == 0)
                out.first_ns = frame.monotonic_ns;
            out.last_ns = frame.monotonic_ns;
            break;
        case FrameFilter::Verdict::Duplicate: ++out.duplicates; break;
        case FrameFilter::Verdict::WrongSize: ++out.wrong_size; break;
        case FrameFilter::Verdict::Undecodable: ++out.undecodable; break;
        case FrameFilter::Verdict::OtherLayout:
            // Only the first such frame is described; the later ones are just counted.
            if (out.other_layout++ == 0)
                out.layout_change = "frame " + std::to_string(frame.sequence) + " is " +
                                    layout_text(frame.layout, frame.data_format) + ", the recording started with " +
                                    layout_text(out.layout, out.data_format);
            break;
        }
    };
    const mcap::Status st = reader.for_each_message(
        [&](const mcap::MessageView& m) {
            // A settings message that does not decode leaves settings_recorded false, so the next
            // one gets its chance. After the first success, later ones fall through to the channel
            // test and are passed over.
            if (settings && m.channel_id == out.settings_channel && !out.settings_recorded) {
                SettingsMessage s;
                if (decode(m.data, m.size, s)) {
                    out.start = std::move(s);
                    out.settings_recorded = true;
                }
                return true;
            }
            if (m.channel_id != out.raw_channel)
                return true;
            // Each message counted here ends up in exactly one of playable, duplicates,
            // wrong_size, other_layout and undecodable, so these five add up to recorded.
            ++out.recorded;
            if (!have_layout) {
                RawFrameMessage probe;
                if (!decode(m.data, m.size, probe)) {
                    ++out.undecodable;
                    return true;
                }
                if (probe.size == 0 || probe.size != frame_bytes_of(probe.layout)) {
                    ++out.wrong_size;
                    return true;
                }
                out.layout = probe.layout;
                out.data_format = probe.data_format;
                have_layout = true;
                filter = FrameFilter(out.layout, out.data_format);
            }
            // The frame that set the layout is judged as well, so that it is counted and gives
            // first_ns like any other.
            judge(m.data, m.size);
            return true;
        },
        &out.damage);
    (void)st;  // the damage is listed in out.damage
    if (!have_layout && out.settings_recorded) {
        // No frame plays: the layout of the settings, for what a playback
        // reports.
        out.layout = out.start.layout;
        out.data_format = out.start.data_format;
        have_layout = true;
    }
    // Known losses are added up in frames, unknown ones in damaged parts; the two numbers have
    // different units and must stay apart.
    for (const mcap::Damage& d : out.damage) {
        const auto n = d.lost.find(out.raw_channel);
        if (d.lost_known)
            out.lost += n != d.lost.end() ? n->second : 0;
        else
            ++out.lost_unknown;
    }
    // settings_recorded stays false here, so problems() still tells that the settings were not
    // read from the file.
    if (!out.settings_recorded && have_layout) {
        // What the frames tell: one stream format of 16-bit pixels that
        // carries exactly one frame.
        out.start.layout = out.layout;
        out.start.data_format = out.data_format;
        out.start.reason = "made up from the frames";
        toflib_stream_format f{};
        // The width is in 16-bit samples, not pixels: 320 pulses of 4 bytes give 640 samples, and
        // 640 x 240 lines x 2 bytes is again the 307200 bytes of the frame.
        f.FrameWidth = out.layout.pulsesEffective * out.layout.bytesPerPixel / 2;
        f.FrameHeight = out.layout.linesEffective;
        f.PixelBitCount = 16;
        f.AvgTimePerFrame = kMadeUpInterval;
        out.start.stream_formats = {f};
        out.start.stream_format_index = 0;
    }
    // Reached with neither a readable settings message nor a whole frame. Settings alone are
    // enough for success, with playable left at 0.
    if (!have_layout) {
        why = out.recorded == 0 ? "it holds no settings and no raw frames that can be read"
                                : "it holds no settings and none of its raw frames can be played";
        return false;
    }
    return true;
}

}  // namespace lirex::record
