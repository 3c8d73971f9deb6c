#include <algorithm>
#include <chrono>
#include <vector>

#include "commands.h"
#include "interrupt.h"
#include "lirex/lirex.h"
#include "output.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {

namespace {

struct Stats {
    uint16_t min = 0;
    double mean = 0;
    uint16_t max = 0;
};

Stats stats_of(const std::vector<uint16_t>& v)
{
    Stats s;
    if (v.empty())
        return s;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    uint64_t sum = 0;
    for (const uint16_t x : v)
        sum += x;
    s.min = *lo;
    s.max = *hi;
    s.mean = static_cast<double>(sum) / static_cast<double>(v.size());
    return s;
}

void add_stats(Json& json, const char* name, const Stats& s)
{
    json.key(name).begin_object().key("min").value(uint32_t{s.min}).key("mean").value(s.mean);
    json.key("max").value(uint32_t{s.max}).end_object();
}

}  // namespace

int run_stream(const Invocation& inv)
{
    double limit = 0;  // seconds; 0 runs until interrupted
    if (auto s = inv.line.value("--seconds"))
        limit = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    const StreamChoice choice = stream_choice_from(inv.line);
    catch_interrupts();

    const bool host_interleave = inv.line.has("--host-interleave");
    Session session(inv.link, host_interleave ? Session::Control::Open : Session::Control::None);
    if (host_interleave)
        interleave_on_host(session.link());
    StreamRun stream(choice);
    ImageGrabber images(session.link(), stream.layout());
    const auto& layout = stream.layout();
    const size_t pixels = size_t{layout.pulsesEffective} * layout.linesEffective;
    const uint64_t frame_bytes = uint64_t{layout.samples} * 2;
    std::vector<uint16_t> range(pixels), intensity(pixels);

    if (!inv.json)
        print("streaming %u x %u pixels, %llu bytes a frame; Ctrl-C stops\n", layout.pulsesEffective,
              layout.linesEffective, static_cast<unsigned long long>(frame_bytes));

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto window_start = start;
    uint32_t window_frames = 0;
    uint64_t total = 0;
    while (!interrupted()) {
        int32_t queue = 0;
        Lirex_GetTofFrameCount(nullptr, &queue);
        // Waits at most one second for a frame.
        images.grab(range, intensity);
        ++window_frames;
        ++total;
        const auto now = clock::now();
        const double window = std::chrono::duration<double>(now - window_start).count();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const bool last = limit > 0 && elapsed >= limit;
        if (window >= 1.0 || last) {
            const double fps = window > 0 ? window_frames / window : 0.0;
            const Stats r = stats_of(range);
            const Stats i = stats_of(intensity);
            if (inv.json) {
                Json json;
                json.begin_object().key("seconds").value(elapsed).key("fps").value(fps);
                json.key("frame_bytes").value(frame_bytes).key("queue").value(queue);
                add_stats(json, "range", r);
                add_stats(json, "intensity", i);
                json.end_object();
                print("%s\n", json.str().c_str());
            } else {
                print("%6.1f frames/s  queue %d  range min %u mean %.1f max %u  intensity min %u mean %.1f max %u\n",
                      fps, queue, r.min, r.mean, r.max, i.min, i.mean, i.max);
            }
            window_start = now;
            window_frames = 0;
        }
        if (last)
            break;
    }
    if (!inv.json)
        print("%llu frames in %.1f s\n", static_cast<unsigned long long>(total),
              std::chrono::duration<double>(clock::now() - start).count());
    return kExitOk;
}

}  // namespace lirexctl
