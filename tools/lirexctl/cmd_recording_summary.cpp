/*
 * Reports on recordings in two ways: a closing summary for a stream or playback that has just run,
 * and a full inspection of an MCAP file. The inspection opens the file, finds the first readable
 * settings message, builds a catalogue of the frames and verifies the checksum, gathering what it
 * finds into one list of problems. That list and the reader's cut flag decide whether the file is
 * called complete, cut off or damaged. The same findings are then printed either as one JSON
 * object or as text.
 */
#include <algorithm>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "commands.h"
#include "lirex/lirex.h"
#include "output.h"
#include "recording_summary.h"
#include "record/mcap/reader.h"
#include "record/messages.h"
#include "record/recording_catalogue.h"
#include "record/recording_file.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

using lirex::record::SettingsMessage;

// Formats nanoseconds since the epoch as UTC with milliseconds, cut and not rounded: 1'500'900'000
// gives 1970-01-01T00:00:01.500Z.
std::string utc_text(uint64_t ns)
{
    const time_t t = static_cast<time_t>(ns / 1'000'000'000);
    // gmtime_r fills a caller's buffer, so no static storage is shared with other time calls.
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>(ns % 1'000'000'000 / 1'000'000));
    return text;
}

// Lists the distinct compressions of the chunks, joined by commas. The map serves to drop
// duplicates and sort the names; its counts are not printed. Chunks of zstd, zstd and an empty
// name give "none, zstd".
std::string compressions_of(const lirex::mcap::Reader& r)
{
    std::map<std::string, size_t> counts;
    // MCAP marks an uncompressed chunk with an empty compression name, which would be invisible in
    // the output.
    for (const auto& c : r.chunks())
        ++counts[c.compression.empty() ? "none" : c.compression];
    if (counts.empty())
        return "none";
    std::string text;
    for (const auto& [name, n] : counts)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Finds the first settings message that decodes, and returns whether there was one. The contents
// of out may be relied on only when the result is true.
bool first_settings(const lirex::mcap::Reader& r, SettingsMessage& out)
{
    bool found = false;
    (void)r.for_each_message([&](const lirex::mcap::MessageView& m) {
        // Both the topic and the schema name must match, so a message of another type on the
        // settings topic is not decoded as settings.
        const auto& channel = r.channels().at(m.channel_id);
        if (channel.topic == lirex::record::kSettingsTopic) {
            const auto schema = r.schemas().find(channel.schema_id);
            if (schema != r.schemas().end() && schema->second.name == lirex::record::kSettingsType)
                found = lirex::record::decode(m.data, m.size, out);
        }
        // Returning false ends the walk. A message that fails to decode leaves found false, so the
        // search goes on to the next one and a single bad settings message does not hide a later
        // good one.
        return !found;
    });
    return found;
}

// Builds the indented text block for the settings. The one buffer is reused for each part, so its
// text must be appended to out before the next snprintf overwrites it.
std::string settings_text(const SettingsMessage& s)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "  data format %u, layout %u x %u pixels (%u lines of %u pulses, interleave %u, param %u), %u samples\n",
                  s.data_format, s.layout.pulsesEffective, s.layout.linesEffective, s.layout.lines, s.layout.pulses,
                  s.layout.interleave, s.layout.pulsingParam, s.layout.samples);
    std::string out = text;
    // The values printed in this branch come from the module itself, so they are shown only when
    // the recording says they were read.
    if (s.module_settings) {
        std::snprintf(text, sizeof text,
                      "  pulsing mode %u, %u pulses a line, interleave %u, param %u, extra %d %d\n"
                      "  sensing state %u, data interface %u, fall %u, rise %u, D-out B scale %u\n",
                      s.pulsing.mode, s.pulsing.pulsesPerLine, s.pulsing.interleave, s.pulsing.pulsingParam,
                      s.pulsing.extra1, s.pulsing.extra2, s.sensing_state, s.data_interface, s.fall, s.rise,
                      s.dout_b_scale);
        out += text;
    } else {
        out += "  (recorded without a control link: the module's other settings are not known)\n";
    }
    std::snprintf(text, sizeof text, "  interleave on the %s, calibration block %zu bytes, %zu stream formats",
                  s.host_interleave ? "host" : "module", s.calibration.size(), s.stream_formats.size());
    out += text;
    // A negative index means that no stream format was noted; 0 is a valid selection and is
    // printed.
    if (s.stream_format_index >= 0)
        out += " (format " + std::to_string(s.stream_format_index) + " selected)";
    return out + "\n";
}

}  // namespace

// Called once at the end of a stream. The frame count and seconds come from the caller, the
// dropped and missing counts from the sequence watch, and the damage figures from the library's
// playback handle.
void print_stream_summary(const Invocation& inv, const Session& session, uint64_t frames, double seconds,
                          const SequenceWatch& sequence, bool ended)
{
    Lirex_PlaybackDamage damage{};
    // The null test comes first, so a live stream does not reach the damage query. A query that
    // fails counts as no replay as well, and the damage lines are then left out.
    const bool replay = session.playback() != nullptr &&
                        Lirex_GetPlaybackDamage(session.playback(), &damage) == LIREX_RC_SUCCESS;
    if (inv.json) {
        // In JSON mode a live stream gets no summary object, so a consumer sees one with "summary"
        // true only after a playback.
        if (!replay)
            return;
        Json json;
        json.begin_object().key("summary").value(true).key("frames").value(frames).key("seconds").value(seconds);
        json.key("dropped").value(sequence.dropped()).key("missing").value(sequence.missing());
        json.key("ended").value(ended).key("damaged_parts").value(damage.damagedParts);
        json.key("lost_frames").value(damage.lostFrames).key("lost_unknown").value(damage.lostUnknown);
        json.key("duplicate_frames").value(damage.duplicateFrames).key("bad_frames").value(damage.badFrames);
        json.key("unfit_frames").value(damage.unfitFrames).key("settings_lost").value(damage.settingsLost != 0);
        json.end_object();
        print("%s\n", json.str().c_str());
        return;
    }
    // Frames lost in a damaged part before the first frame played show no
    // gap in the sequence: the count from the file's indexes says them.
    const std::string lost = replay && damage.lostFrames != 0
                                 ? ", " + std::to_string(damage.lostFrames) + " lost in damaged parts of the recording"
                                 : std::string();
    print("%llu frames in %.1f s, %llu dropped by the host, %llu missing from the sequence%s%s\n",
          static_cast<unsigned long long>(frames), seconds, static_cast<unsigned long long>(sequence.dropped()),
          static_cast<unsigned long long>(sequence.missing()), lost.c_str(), ended ? "; the recording has ended" : "");
    if (!replay)
        return;
    // The damage lines appear only for counts that are not zero, so a whole recording ends with
    // just the one line above.
    if (damage.damagedParts != 0) {
        print("the recording has %llu damaged parts, stepped over: %llu frames lost in them%s\n",
              static_cast<unsigned long long>(damage.damagedParts), static_cast<unsigned long long>(damage.lostFrames),
              damage.lostUnknown != 0 ? " and more in parts whose count is not known" : "");
    }
    if (damage.duplicateFrames != 0)
        print("%llu frames recorded twice were played once\n", static_cast<unsigned long long>(damage.duplicateFrames));
    if (damage.badFrames != 0)
        print("%llu frames unreadable or of the wrong size were not played\n",
              static_cast<unsigned long long>(damage.badFrames));
    if (damage.unfitFrames != 0)
        print("%llu frames not played: the selected stream format carries another frame size\n",
              static_cast<unsigned long long>(damage.unfitFrames));
    if (damage.settingsLost != 0)
        print("the recording's settings are lost: played in the frames' layout without its calibration\n");
}

// Checks one file and prints what it holds. A file that cannot be opened is an error, but damage
// found inside it is a result: the function then still returns kExitOk, and scripts have to read
// "damaged" and "problems" from the JSON.
int run_inspect(const Invocation& inv)
{
    if (inv.line.positionals().size() != 1)
        throw usage_error("usage: lirexctl inspect FILE.mcap [--json]");
    const std::string path = inv.line.positionals()[0];
    lirex::mcap::Reader reader;
    if (const auto st = reader.open(path); !st)
        throw ToolError(kExitFileError, st.message());
    const auto& stats = reader.statistics();
    // The difference is taken in integer nanoseconds and converted afterwards, which keeps
    // precision that large epoch times would lose as doubles. Times of 5'000'000'000 and
    // 7'500'000'000 give 2.5 s; without messages the times mean nothing and the duration is 0.
    const double duration = stats.message_count > 0
                                ? static_cast<double>(stats.message_end_time - stats.message_start_time) / 1e9
                                : 0.0;
    SettingsMessage settings;
    const bool have_settings = first_settings(reader, settings);
    // A whole-file check: every chunk read, every frame judged as a
    // playback would, the data section's CRC.
    std::vector<std::string> problems = reader.problems();
    lirex::record::RecordingCatalogue catalogue;
    std::string why;
    // When this returns false the file can still be described, but it has no playable frame count;
    // why then holds the reason.
    const bool recording = lirex::record::catalogue_recording(reader, catalogue, why);
    if (recording) {
        for (const std::string& p : catalogue.problems())
            problems.push_back(p);
        if (!catalogue.layout_change.empty())
            problems.push_back("the layout changes part-way: " + catalogue.layout_change);
    } else {
        problems.push_back("not playable: " + why);
    }
    // A cut file is left out here, since it is already reported as cut and its end is not there to
    // be checked.
    if (const auto verified = reader.verify(); !verified.ok() && !reader.cut() && catalogue.damage.empty()) {
        // A damaged chunk breaks the data section's CRC too and is listed
        // above already; with every chunk whole, the CRC tells of changed
        // bytes elsewhere.
        if (verified.message().find("data section CRC mismatch") != std::string::npos)
            problems.push_back("the data section's CRC does not match: bytes outside the frames' chunks changed");
    }
    // A file that was merely cut off is not called damaged. With one problem from the reader and
    // none added, a cut file gives false; if the catalogue adds a second, it gives true. A file
    // that is not cut is damaged as soon as the list has one entry.
    const bool damaged = !problems.empty() && !(reader.cut() && problems.size() == reader.problems().size());
    // Stays null when the file has no totals entry; if there are several, the last one is used.
    const lirex::mcap::Metadata* totals = nullptr;
    for (const auto& m : reader.metadata())
        if (m.name == lirex::record::kTotalsMetadata)
            totals = &m;

    if (inv.json) {
        Json json;
        json.begin_object().key("file").value(path).key("bytes").value(reader.file_size());
        json.key("cut").value(reader.cut()).key("readable_bytes").value(reader.readable_end());
        json.key("profile").value(reader.header().profile).key("library").value(reader.header().library);
        json.key("compression").value(compressions_of(reader)).key("chunks").value(uint64_t{reader.chunks().size()});
        json.key("messages").value(stats.message_count).key("seconds").value(duration);
        json.key("channels").begin_array();
        for (const auto& [id, c] : reader.channels()) {
            // The statistics may have no entry for a channel, and a channel may name a schema that
            // the file lacks. Both lookups are therefore tested below and fall back to 0 messages
            // and an empty name.
            const auto count = stats.channel_message_counts.find(id);
            const auto schema = reader.schemas().find(c.schema_id);
            json.begin_object().key("topic").value(c.topic);
            json.key("schema").value(schema != reader.schemas().end() ? schema->second.name : std::string());
            json.key("encoding").value(c.message_encoding);
            json.key("messages").value(count != stats.channel_message_counts.end() ? count->second : 0).end_object();
        }
        json.end_array();
        // The settings object is left out altogether when no settings were decoded, so that
        // default values are not taken for recorded ones.
        if (have_settings) {
            json.key("settings").begin_object().key("data_format").value(settings.data_format);
            json.key("pulses").value(settings.layout.pulsesEffective).key("lines").value(settings.layout.linesEffective);
            json.key("module_settings").value(settings.module_settings);
            json.key("calibration_bytes").value(uint64_t{settings.calibration.size()}).end_object();
        }
        if (totals != nullptr) {
            json.key("totals").begin_object();
            // At most 19 digits are converted: the largest such number, 9'999'999'999'999'999'999,
            // is below the 64-bit maximum of 18'446'744'073'709'551'615, so stoull cannot throw
            // for range. Text of 20 characters or more, an empty value or one with a sign or point
            // stays a string.
            for (const auto& [k, v] : totals->metadata) {
                // The recorder writes counts as decimal text; JSON gives them as numbers.
                const bool count = !v.empty() && v.size() < 20 &&
                                   std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (count)
                    json.key(k).value(uint64_t{std::stoull(v)});
                else
                    json.key(k).value(v);
            }
            json.end_object();
        }
        json.key("damaged").value(damaged);
        // The key is absent, not 0, for a file that could not be catalogued, which keeps "not
        // playable" apart from "no frames".
        if (recording)
            json.key("playable_frames").value(catalogue.playable);
        json.key("problems").begin_array();
        for (const auto& p : problems)
            json.value(p);
        json.end_array().end_object();
        print("%s\n", json.str().c_str());
        return kExitOk;
    }

    // The cut test comes before the damage test, so a file that is both is headed CUT OFF and its
    // other faults show in the problem lines. The temporary string behind c_str() lives until the
    // whole print call is done.
    print("%s: %.1f MB, %s\n", path.c_str(), static_cast<double>(reader.file_size()) / 1e6,
          reader.cut() ? ("CUT OFF: read up to byte " + std::to_string(reader.readable_end()) +
                          ", its last whole record (the frames of every whole chunk play back)")
                             .c_str()
                       : (damaged ? "DAMAGED (see the problems below; the whole parts play back)" : "complete"));
    print("written by %s (profile %s), compression %s, %zu chunks\n", reader.header().library.c_str(),
          reader.header().profile.c_str(), compressions_of(reader).c_str(), reader.chunks().size());
    // The line is left open here, because the start time is added only when there are messages;
    // the newline comes with the channels heading.
    print("%llu messages over %.3f s", static_cast<unsigned long long>(stats.message_count), duration);
    if (stats.message_count > 0)
        print(", from %s", utc_text(stats.message_start_time).c_str());
    print("\nchannels:\n");
    for (const auto& [id, c] : reader.channels()) {
        const auto count = stats.channel_message_counts.find(id);
        const auto schema = reader.schemas().find(c.schema_id);
        print("  %-28s %-30s %-4s %llu messages\n", c.topic.c_str(),
              schema != reader.schemas().end() ? schema->second.name.c_str() : "-", c.message_encoding.c_str(),
              static_cast<unsigned long long>(count != stats.channel_message_counts.end() ? count->second : 0));
    }
    if (have_settings)
        print("settings at start:\n%s", settings_text(settings).c_str());
    if (totals != nullptr) {
        print("recording:");
        for (const auto& [k, v] : totals->metadata)
            print(" %s %s", k.c_str(), v.c_str());
        print("\n");
    } else if (reader.cut()) {
        print("recording: no totals (they are written at the end)\n");
    }
    if (recording)
        print("%llu frames play back\n", static_cast<unsigned long long>(catalogue.playable));
    for (const auto& p : problems)
        print("problem: %s\n", p.c_str());
    return kExitOk;
}

}  // namespace lirexctl
