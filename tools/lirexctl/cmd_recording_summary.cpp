#include <algorithm>
#include <ctime>
#include <map>
#include <string>

#include "commands.h"
#include "lirex/lirex.h"
#include "output.h"
#include "record/mcap/reader.h"
#include "record/messages.h"
#include "record/recording_file.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

using lirex::record::SettingsMessage;

std::string utc_text(uint64_t ns)
{
    const time_t t = static_cast<time_t>(ns / 1'000'000'000);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<unsigned>(ns % 1'000'000'000 / 1'000'000));
    return text;
}

std::string compressions_of(const lirex::mcap::Reader& r)
{
    std::map<std::string, size_t> counts;
    for (const auto& c : r.chunks())
        ++counts[c.compression.empty() ? "none" : c.compression];
    if (counts.empty())
        return "none";
    std::string text;
    for (const auto& [name, n] : counts)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

bool first_settings(const lirex::mcap::Reader& r, SettingsMessage& out)
{
    bool found = false;
    (void)r.for_each_message([&](const lirex::mcap::MessageView& m) {
        const auto& channel = r.channels().at(m.channel_id);
        if (channel.topic == lirex::record::kSettingsTopic) {
            const auto schema = r.schemas().find(channel.schema_id);
            if (schema != r.schemas().end() && schema->second.name == lirex::record::kSettingsType)
                found = lirex::record::decode(m.data, m.size, out);
        }
        return !found;
    });
    return found;
}

std::string settings_text(const SettingsMessage& s)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "  data format %u, layout %u x %u pixels (%u lines of %u pulses, interleave %u, param %u), %u samples\n",
                  s.data_format, s.layout.pulsesEffective, s.layout.linesEffective, s.layout.lines, s.layout.pulses,
                  s.layout.interleave, s.layout.pulsingParam, s.layout.samples);
    std::string out = text;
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
    if (s.stream_format_index >= 0)
        out += " (format " + std::to_string(s.stream_format_index) + " selected)";
    return out + "\n";
}

}  // namespace

int run_inspect(const Invocation& inv)
{
    if (inv.line.positionals().size() != 1)
        throw usage_error("usage: lirexctl inspect FILE.mcap [--json]");
    const std::string path = inv.line.positionals()[0];
    lirex::mcap::Reader reader;
    if (const auto st = reader.open(path); !st)
        throw ToolError(kExitFileError, st.message());
    const auto& stats = reader.statistics();
    const double duration = stats.message_count > 0
                                ? static_cast<double>(stats.message_end_time - stats.message_start_time) / 1e9
                                : 0.0;
    SettingsMessage settings;
    const bool have_settings = first_settings(reader, settings);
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
            const auto count = stats.channel_message_counts.find(id);
            const auto schema = reader.schemas().find(c.schema_id);
            json.begin_object().key("topic").value(c.topic);
            json.key("schema").value(schema != reader.schemas().end() ? schema->second.name : std::string());
            json.key("encoding").value(c.message_encoding);
            json.key("messages").value(count != stats.channel_message_counts.end() ? count->second : 0).end_object();
        }
        json.end_array();
        if (have_settings) {
            json.key("settings").begin_object().key("data_format").value(settings.data_format);
            json.key("pulses").value(settings.layout.pulsesEffective).key("lines").value(settings.layout.linesEffective);
            json.key("module_settings").value(settings.module_settings);
            json.key("calibration_bytes").value(uint64_t{settings.calibration.size()}).end_object();
        }
        if (totals != nullptr) {
            json.key("totals").begin_object();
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
        json.key("problems").begin_array();
        for (const auto& p : reader.problems())
            json.value(p);
        json.end_array().end_object();
        print("%s\n", json.str().c_str());
        return kExitOk;
    }

    print("%s: %.1f MB, %s\n", path.c_str(), static_cast<double>(reader.file_size()) / 1e6,
          reader.cut() ? ("CUT OFF: read up to byte " + std::to_string(reader.readable_end()) +
                          ", its last whole record (the frames of every whole chunk play back)")
                             .c_str()
                       : "complete");
    print("written by %s (profile %s), compression %s, %zu chunks\n", reader.header().library.c_str(),
          reader.header().profile.c_str(), compressions_of(reader).c_str(), reader.chunks().size());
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
    for (const auto& p : reader.problems())
        print("problem: %s\n", p.c_str());
    return kExitOk;
}

}  // namespace lirexctl
