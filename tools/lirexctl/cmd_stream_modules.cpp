// lirexctl stream with several --module: every module streams at once, a
// reader thread each, and each second has one line a module.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "held_frame.h"
#include "interrupt.h"
#include "module_stream.h"
#include "output.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {

namespace {

// What one module's reader counted; the printing thread takes the counts
// of each second.
struct ModuleCounts {
    // Guards the fields below: the reader writes them while the printing thread reads them.
    std::mutex mutex;
    uint64_t frames = 0;
    SequenceWatch sequence;
    std::string error;  // why its stream ended
};

// Takes the module's frames until `stop`, each wait a quarter second at
// most so that the stop comes on time.
void read_frames(void* connection, ModuleCounts& counts, const std::atomic<bool>& stop)
{
    while (!stop.load()) {
        Lirex_Frame* frame = nullptr;
        const int32_t rc = Lirex_AcquireFrame(connection, 250, &frame);
        // A timeout is no failure: the loop looks at `stop` again, so a silent module keeps its
        // reader and is printed with a rate of 0.0.
        if (rc == LIREX_RC_TIMEOUT)
            continue;
        Lirex_FrameInfo info{};
        // Folds both calls into one result: a failed acquire passes on its own code, and the frame
        // is asked for its info only after a success.
        const int32_t got = rc == LIREX_RC_SUCCESS ? Lirex_FrameGetInfo(frame, &info) : rc;
        // Released before the lock is taken, so the printing thread does not wait for the release;
        // from here on only the local `info` is used.
        Lirex_ReleaseFrame(frame);
        std::lock_guard lock(counts.mutex);
        if (got != LIREX_RC_SUCCESS) {
            // A filled error is how the printing loop learns that this reader has returned; the
            // counts up to here stay readable.
            counts.error = describe_rc(got);
            return;
        }
        ++counts.frames;
        counts.sequence.add(info);
    }
}

}  // namespace

// Opens one stream per picked module, starts a reader thread on each, then stays in the printing
// loop until an interrupt, the time limit or the first failed stream. Readers and printer meet
// only in `counts` and `stop`.
int run_stream_modules(const Invocation& inv)
{
    for (const char* option : {"--format", "--reconnect", "--host-interleave"})
        if (inv.line.has(option))
            throw usage_error(std::string(option) + " goes with one module; several stream with --preset only");
    // 0 stands for no limit; it cannot clash with a given value, since the parser accepts 1 to
    // 86400.
    double limit = 0;
    if (auto s = inv.line.value("--seconds"))
        limit = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    const StreamChoice choice = stream_choice_from(inv.line);
    const uint32_t preset = choice.kind == StreamChoice::Kind::Preset ? choice.value : 20;
    catch_interrupts();

    LinkChoice link = inv.link;
    link.usb_serial.clear();  // the default module stays the first one
    Session session(link, Session::Control::None);
    std::vector<std::unique_ptr<ModuleStream>> streams;
    for (const ModulePick& pick : inv.link.modules) {
        streams.push_back(std::make_unique<ModuleStream>(session.library(), pick.serial, preset));
        if (!inv.json)
            print("module %s: streaming %u x %u pixels\n", pick.serial.c_str(), streams.back()->layout().pulsesEffective,
                  streams.back()->layout().linesEffective);
    }
    if (!inv.json)
        print("Ctrl-C stops\n");

    // Built at its final size and never resized: the readers hold references to the elements, and
    // a mutex can be neither copied nor moved.
    std::vector<ModuleCounts> counts(streams.size());
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Every reader ends (and is joined) before its module closes.
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner()
        {
            // Runs on a throw as well, for instance when a later thread fails to start: destroying
            // a thread that is still joinable would terminate the process. The joiner is declared
            // after the streams, counts and flag, so it is destroyed before them.
            stop = true;
            for (auto& t : threads)
                if (t.joinable())
                    t.join();
        }
    } joiner{stop, readers};
    for (size_t i = 0; i < streams.size(); ++i)
        readers.emplace_back(read_frames, streams[i]->connection(), std::ref(counts[i]), std::cref(stop));

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::vector<uint64_t> seen_frames(streams.size()), seen_dropped(streams.size()), seen_missing(streams.size());
    auto window_start = start;
    std::string failure;
    while (!interrupted() && failure.empty()) {
        sleep_unless_interrupted(0.1);
        const auto now = clock::now();
        const double window = std::chrono::duration<double>(now - window_start).count();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        // The last window may be shorter than a second; it is printed all the same so that its
        // frames are reported.
        const bool last = limit > 0 && elapsed >= limit;
        if (window < 1.0 && !last)
            continue;
        for (size_t i = 0; i < streams.size(); ++i) {
            std::lock_guard lock(counts[i].mutex);
            // The reader's totals only grow and are not reset here; subtracting what the previous
            // line had seen gives this window's share. Totals of 40 and then 61 frames give 21.
            const uint64_t frames = counts[i].frames - seen_frames[i];
            const uint64_t dropped = counts[i].sequence.dropped() - seen_dropped[i];
            const uint64_t missing = counts[i].sequence.missing() - seen_missing[i];
            seen_frames[i] = counts[i].frames;
            seen_dropped[i] = counts[i].sequence.dropped();
            seen_missing[i] = counts[i].sequence.missing();
            // Divides by the measured window, not by a nominal second: 21 frames in 1.05 s print
            // as 20.0.
            const double fps = window > 0 ? static_cast<double>(frames) / window : 0.0;
            if (inv.json) {
                Json json;
                json.begin_object().key("module").value(streams[i]->serial()).key("seconds").value(elapsed);
                json.key("fps").value(fps).key("dropped").value(dropped).key("missing").value(missing).end_object();
                print("%s\n", json.str().c_str());
            } else {
                print("%-12s %6.1f frames/s  dropped %llu  missing %llu\n", streams[i]->serial().c_str(), fps,
                      static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(missing));
            }
            // Checked after the module's line is printed, so its last counts still appear. The
            // first failed module in list order is kept, and the remaining modules still get their
            // line before the loop ends.
            if (!counts[i].error.empty() && failure.empty())
                failure = "the stream of module " + streams[i]->serial() + " ended: " + counts[i].error;
        }
        window_start = now;
        if (last)
            break;
    }
    if (!failure.empty())
        throw ToolError(kExitModuleError, failure);
    return kExitOk;
}

}  // namespace lirexctl
