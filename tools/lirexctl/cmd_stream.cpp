/*
 * Streams frames and prints a line of rates, losses, latency and pixel statistics about once a
 * second, followed by a summary. Each pass waits briefly for a frame, splits it into range and
 * intensity values, and closes the current window when a second has passed or the limit is
 * reached. Running totals live for the whole run, while window counters restart after each line.
 * With --reconnect, a lost stream is restarted inside the same loop and the totals carry on.
 */
#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "held_frame.h"
#include "interrupt.h"
#include "lirex/lirex.h"
#include "output.h"
#include "recording_summary.h"
#include "stream_reconnect.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {

namespace {

struct Stats {
    uint16_t min = 0;
    double mean = 0;
    uint16_t max = 0;
};

// Returns zeros for an empty input, which happens before the first frame and for frames without
// intensity values. The values 2, 4 and 9 give min 2, mean 5 and max 9.
Stats stats_of(const std::vector<uint16_t>& v)
{
    Stats s;
    if (v.empty())
        return s;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    // A 64-bit sum cannot overflow here, whereas adding up in uint16_t would wrap after a few
    // large pixels.
    uint64_t sum = 0;
    for (const uint16_t x : v)
        sum += x;
    s.min = *lo;
    s.max = *hi;
    s.mean = static_cast<double>(sum) / static_cast<double>(v.size());
    return s;
}

// Read from CLOCK_MONOTONIC because the result is subtracted from a frame's monotonicNs; a wall
// clock would give meaningless latencies.
int64_t monotonic_now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// One line of what happened to the devices, in the status output's form.
void print_event(bool json_output, const std::string& text)
{
    if (json_output) {
        Json json;
        json.begin_object().key("event").value(text).end_object();
        print("%s\n", json.str().c_str());
    } else {
        print("%s\n", text.c_str());
    }
}

// Whether the library reports the stream as not connected: its bridge went
// away. Asked after a frame wait failed.
bool stream_lost()
{
    // The count itself is not used: the call is made for its return code, which
    // StreamReconnect::stream_lost judges.
    int32_t count = 0;
    return StreamReconnect::stream_lost(Lirex_GetTofFrameCount(nullptr, &count));
}

void add_stats(Json& json, const char* name, const Stats& s)
{
    json.key(name).begin_object().key("min").value(uint32_t{s.min}).key("mean").value(s.mean);
    json.key("max").value(uint32_t{s.max}).end_object();
}

}  // namespace

int run_stream(const Invocation& inv)
{
    if (inv.link.modules.size() > 1)
        return run_stream_modules(inv);
    double limit = 0;  // seconds; 0 runs until interrupted
    if (auto s = inv.line.value("--seconds"))
        limit = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    const StreamChoice choice = stream_choice_from(inv.line);
    const bool reconnect = inv.line.has("--reconnect");
    catch_interrupts();

    const bool host_interleave = inv.line.has("--host-interleave");
    // A control link is opened only when host interleaving needs one; plain streaming leaves it
    // unopened.
    Session session(inv.link, host_interleave ? Session::Control::Open : Session::Control::None);
    const bool replay = !inv.link.playback.empty();
    // After the session, so its device events stop before the library closes.
    std::optional<StreamReconnect> watch;
    if (reconnect)
        watch.emplace();
    if (host_interleave)
        interleave_on_host(session.link());
    // Optional so that a restart can replace the run in place. Being declared after the session
    // and the watch, it is destroyed before them.
    std::optional<StreamRun> stream;
    stream.emplace(choice);
    Lirex_PulsingInfo layout = stream->layout();
    // Two bytes for each sample: 1000 samples make 2000 bytes. The value must be worked out again
    // whenever the layout changes, as is done after a restart.
    uint64_t frame_bytes = uint64_t{layout.samples} * 2;
    std::vector<uint32_t> planes;
    std::vector<uint16_t> range, intensity;

    if (!inv.json)
        print("streaming %u x %u pixels, %llu bytes a frame; Ctrl-C stops\n", layout.pulsesEffective,
              layout.linesEffective, static_cast<unsigned long long>(frame_bytes));

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto window_start = start;
    uint32_t window_frames = 0;
    uint64_t total = 0;
    SequenceWatch sequence;
    uint64_t window_dropped = 0, window_missing = 0;
    double latency_sum_ms = 0, latency_max_ms = 0;
    HeldFrame frame;
    // An absolute end time, so that waiting for a reconnection uses up the same limit as
    // streaming. Without a limit it is the clock's largest value.
    const auto deadline = limit > 0 ? start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit))
                                    : clock::time_point::max();
    const auto print_notes = [&] {
        if (watch) {
            for (const std::string& note : watch->take_notes())
                print_event(inv.json, note);
        }
    };
    while (!interrupted()) {
        print_notes();
        // A short wait, so that the once-a-second line and Ctrl-C come on
        // time when frames stop.
        bool taken = false;
        try {
            taken = frame.take(250);
        } catch (const ToolError&) {
            // Only a lost stream with --reconnect in force is handled here; other errors go on to
            // the caller.
            if (!watch || !stream_lost())
                throw;
            print_notes();
            print_event(inv.json, "video bridge lost; waiting for it to come back");
            // A false result ends the loop normally, so the summary is still printed and the exit
            // code is kExitOk.
            if (!watch->restart(stream, choice, session, host_interleave, deadline))
                break;
            layout = stream->layout();
            frame_bytes = uint64_t{layout.samples} * 2;
            print_notes();
            print_event(inv.json, "streaming again");
            continue;
        }
        if (frame.ended())
            break;  // the recording played has no more frames
        if (taken) {
            const Lirex_FrameInfo& info = frame.info();
            // A replayed frame carries the time it was recorded at: its age
            // says nothing of this host's latency.
            if (!replay) {
                const double latency_ms = static_cast<double>(monotonic_now_ns() - info.monotonicNs) / 1e6;
                latency_sum_ms += latency_ms;
                latency_max_ms = std::max(latency_max_ms, latency_ms);
            }
            sequence.add(info);
            const size_t pixels = size_t{info.pulses} * info.lines;
            planes.resize(info.samples);
            check_rc("reading the frame's planes", Lirex_FrameGetPlanes(frame.get(), 1, planes.data(), planes.size()));
            // The planes lie one after the other, range first, and are narrowed to 16 bits. With 8
            // pixels and 16 samples, values 0 to 7 are range and 8 to 15 intensity. With only 8
            // samples the min() stops at the end of the buffer and intensity becomes empty.
            range.assign(planes.begin(), planes.begin() + static_cast<std::ptrdiff_t>(pixels));
            intensity.assign(planes.begin() + static_cast<std::ptrdiff_t>(pixels),
                             planes.begin() + static_cast<std::ptrdiff_t>(std::min(planes.size(), 2 * pixels)));
            ++window_frames;
            ++total;
        }
        const auto now = clock::now();
        const double window = std::chrono::duration<double>(now - window_start).count();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const bool last = limit > 0 && elapsed >= limit;
        // The last window may be shorter than a second. Rates are divided by its real length, so
        // 30 frames in 1.2 s show as 25 frames/s.
        if (window >= 1.0 || last) {
            const double fps = window > 0 ? window_frames / window : 0.0;
            // The watch counts over the whole run; subtracting its value at the window's start
            // leaves this window's share. A total of 12 after an earlier 9 shows as 3.
            const uint64_t dropped = sequence.dropped() - window_dropped;
            const uint64_t missing = sequence.missing() - window_missing;
            const double latency_mean = window_frames > 0 ? latency_sum_ms / window_frames : 0.0;
            // These figures describe the latest frame taken, not an average over the window. If no
            // frame came in this window, the previous frame's values are shown again beside a rate
            // of 0.
            const Stats r = stats_of(range);
            const Stats i = stats_of(intensity);
            if (inv.json) {
                Json json;
                json.begin_object().key("seconds").value(elapsed).key("fps").value(fps);
                json.key("frame_bytes").value(frame_bytes).key("dropped").value(dropped).key("missing").value(missing);
                if (!replay) {
                    json.key("latency_ms").begin_object().key("mean").value(latency_mean);
                    json.key("max").value(latency_max_ms).end_object();
                }
                add_stats(json, "range", r);
                add_stats(json, "intensity", i);
                json.end_object();
                print("%s\n", json.str().c_str());
            } else {
                char latency[64] = "";
                if (!replay)
                    std::snprintf(latency, sizeof latency, "  latency %.1f/%.1f ms", latency_mean, latency_max_ms);
                print("%6.1f frames/s  dropped %llu  missing %llu%s  range min %u mean %.1f max "
                      "%u  intensity min %u mean %.1f max %u\n",
                      fps, static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(missing), latency,
                      r.min, r.mean, r.max, i.min, i.mean, i.max);
            }
            // The loss counters are set to the current totals, not to zero, because they are the
            // base for the next subtraction.
            window_start = now;
            window_frames = 0;
            window_dropped = sequence.dropped();
            window_missing = sequence.missing();
            latency_sum_ms = 0;
            latency_max_ms = 0;
        }
        if (last)
            break;
    }
    // Frames of an unfinished window, left by an interrupt or the end of a recording, had no line
    // of their own but are counted in this total.
    print_stream_summary(inv, session, total, std::chrono::duration<double>(clock::now() - start).count(),
                         sequence, frame.ended());
    return kExitOk;
}

}  // namespace lirexctl
