// What recording and playback cost: writing the virtual module's raw
// frames to a recording (per frame, and as a share of one core at the
// stream's 30 Hz), and replaying a recording as fast as the frames are
// taken (as a multiple of the recorded rate).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "record/recorder.h"
#include "record/recording_file.h"

namespace {

using lirex::mcap::Compression;
using lirex::record::RawFrameMessage;
using lirex::record::RecordingFile;
using lirex::record::RecordingOptions;
using lirex::record::SettingsMessage;

// Turns a cost per frame into a share of one core, and a replay rate into a multiple of real time.
constexpr double kStreamHz = 30.0;

// A folder for the files the benchmarks write, removed at exit.
std::string scratch_dir()
{
    struct Folder {
        std::string path;
        Folder()
        {
            char name[] = "/tmp/lirex-record-bench-XXXXXX";
            if (mkdtemp(name) != nullptr)
                path = name;
        }
        ~Folder()
        {
            std::error_code ignored;
            if (!path.empty())
                std::filesystem::remove_all(path, ignored);
        }
    };
    static const Folder folder;
    return folder.path;
}

// User plus system time of the whole process, so work done on other threads than the caller's
// counts too.
double process_cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Time of the calling thread alone: what other threads use, and the time this one spends blocked,
// is left out.
double thread_cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The virtual module's library, streaming its scene at 30 Hz.
struct VirtualStream {
    void* library = nullptr;
    Lirex_PulsingInfo layout{};
    bool ok = false;

    VirtualStream()
    {
        Lirex_SetLogLevel(LIREX_LOG_OFF);
        Lirex_SetReplyDrain(0);
        // The order matters: the simulator has to be in place before the library opens, because
        // opening already talks to the module.
        if (LirexSim_Install() != 0 || LirexSim_Reset() != 0 || Lirex_OpenLibrary(&library) != 0)
            return;
        ok = start();
    }
    // Runs after a failed setup too, hence the null check. Teardown mirrors the setup: streaming
    // ends first, then the library closes, and the simulator goes last.
    ~VirtualStream()
    {
        Lirex_TofStopStreaming();
        if (library != nullptr)
            Lirex_CloseLibrary(library);
        LirexSim_Uninstall();
    }
    // Fills `layout` and selects the first streaming format whose pulses and lines equal the
    // effective layout; false when none matches. The replay calls it a second time once a playback
    // is open, so layout and format are read again then.
    bool start()
    {
        if (Lirex_EnableFrameCapture() != 0 || Lirex_GetPulsingInfo(&layout) != 0)
            return false;
        uint8_t count = 0;
        Lirex_StreamingFormatInfo formats[16] = {};
        if (Lirex_UVC_GetStreamingFormats(&count, formats) != 0)
            return false;
        for (uint8_t i = 0; i < count; ++i)
            if (formats[i].pulses == layout.pulsesEffective && formats[i].lines == layout.linesEffective)
                return Lirex_UVC_SetStreamingFormat(i) == 0;
        return false;
    }
    // Raw frames as the bridge sends them (16-bit little-endian samples).
    std::vector<std::vector<uint8_t>> frames(size_t n)
    {
        std::vector<std::vector<uint8_t>> out;
        std::vector<uint32_t> samples(layout.samples);
        for (size_t i = 0; i < n; ++i) {
            int32_t got = 0;
            if (Lirex_AcquireTofFrameRaw(1, samples.data(), &got) != 0)
                break;
            // Each 32-bit sample keeps its low 16 bits, low byte first: 0x1234 is stored as 0x34,
            // 0x12.
            std::vector<uint8_t> bytes(samples.size() * 2);
            for (size_t k = 0; k < samples.size(); ++k) {
                bytes[2 * k] = static_cast<uint8_t>(samples[k]);
                bytes[2 * k + 1] = static_cast<uint8_t>(samples[k] >> 8);
            }
            out.push_back(std::move(bytes));
        }
        return out;
    }
};

// Builds the settings message that precedes the raw frames in a recording. The format's width
// counts two-byte units per line, so 360 effective pulses at 4 bytes a pixel give 720. Index 0
// refers to the single format listed.
SettingsMessage settings_of(const Lirex_PulsingInfo& layout)
{
    SettingsMessage s;
    s.reason = "start";
    s.layout = layout;
    s.data_format = 1;
    s.stream_formats = {{layout.pulsesEffective * layout.bytesPerPixel / 2, layout.linesEffective, 16, 33333}};
    s.stream_format_index = 0;
    return s;
}

// The writer's work for one raw frame (encoding, chunk compression, CRCs,
// file writes), on this thread's CPU clock.
void BM_RecordRawFrame(benchmark::State& state)
{
    const auto compression = static_cast<Compression>(state.range(0));
    VirtualStream stream;
    if (!stream.ok) {
        state.SkipWithError("the virtual module does not stream");
        return;
    }
    const auto frames = stream.frames(40);  // distinct frames: no chunk holds a repeat
    const std::string path = scratch_dir() + "/bench.mcap";
    RecordingFile file;
    RecordingOptions options;
    options.compression = compression;
    if (!file.open(path, options).ok() || !file.write_settings(settings_of(stream.layout)).ok()) {
        state.SkipWithError("cannot write the recording");
        return;
    }
    uint64_t sequence = 0;
    // Starts after the file is open and the settings are written, so neither is charged to the
    // frames.
    const double cpu_start = thread_cpu_seconds();
    for (auto _ : state) {
        RawFrameMessage m;
        m.sequence = sequence;
        // Made-up timestamps spaced as at 30 Hz, whatever the real speed of the loop: frame 3 lies
        // at 99,999,999 ns.
        m.monotonic_ns = static_cast<int64_t>(sequence) * 33'333'333;
        m.realtime_ns = m.monotonic_ns;
        m.layout = stream.layout;
        // The frames are reused in turn; with 40 of them, sequence 43 takes frame 3. The message
        // only points at bytes owned by `frames`, which outlives the loop.
        const auto& raw = frames[sequence % frames.size()];
        m.data = raw.data();
        m.size = raw.size();
        if (!file.write_raw(m).ok()) {
            state.SkipWithError("write failed");
            break;
        }
        ++sequence;
    }
    // Read before finish(), so closing the file is not part of the cost per frame, although what
    // it writes does count in the file size below.
    const double cpu = thread_cpu_seconds() - cpu_start;
    (void)file.finish({sequence, 0, 0, 0});
    const double file_bytes = static_cast<double>(std::filesystem::file_size(path));
    // The frames share one layout and so one size, which lets the first stand for the rest.
    const double raw_bytes = static_cast<double>(frames[0].size()) * static_cast<double>(sequence);
    // CPU seconds per frame times frames per second: 0.0005 s a frame gives 0.0005 * 30 * 100 =
    // 1.5 percent. Zero when no frame was written.
    state.counters["core_percent_at_30Hz"] = sequence > 0 ? cpu / static_cast<double>(sequence) * kStreamHz * 100 : 0;
    state.counters["ratio"] = raw_bytes > 0 ? file_bytes / raw_bytes : 0;
    state.SetBytesProcessed(static_cast<int64_t>(raw_bytes));
    std::filesystem::remove(path);
}
BENCHMARK(BM_RecordRawFrame)
    ->Arg(static_cast<int>(Compression::Lz4))
    ->Arg(static_cast<int>(Compression::Zstd))
    ->Arg(static_cast<int>(Compression::None))
    ->ArgName("compression(0=none,1=lz4,2=zstd)")
    ->Unit(benchmark::kMicrosecond);

// A recording of `frames` scene frames at 30 Hz, replayed as fast as they
// are taken with the frame object: the frames a second the application
// receives, against 30, and the frames it lost on the way (none).
void BM_ReplayAsFastAsPossible(benchmark::State& state)
{
    const auto count = static_cast<size_t>(state.range(0));
    std::string path = scratch_dir() + "/replay.mcap";
    Lirex_PulsingInfo layout{};
    {
        VirtualStream stream;
        if (!stream.ok) {
            state.SkipWithError("the virtual module does not stream");
            return;
        }
        layout = stream.layout;
        const auto frames = stream.frames(40);  // distinct frames: no chunk holds a repeat
        RecordingFile file;
        if (!file.open(path, {}).ok() || !file.write_settings(settings_of(layout)).ok()) {
            state.SkipWithError("cannot write the recording");
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            RawFrameMessage m;
            m.sequence = i;
            m.monotonic_ns = static_cast<int64_t>(i) * 33'333'333;
            m.realtime_ns = m.monotonic_ns;
            m.data_format = 1;
            m.layout = layout;
            m.data = frames[i % frames.size()].data();
            m.size = frames[i % frames.size()].size();
            (void)file.write_raw(m);
        }
        (void)file.finish({count, 0, 0, 0});
    }
    VirtualStream replay;
    void* playback = nullptr;
    if (!replay.ok || Lirex_OpenPlayback(replay.library, path.c_str(), LIREX_PLAYBACK_FAST, &playback) != 0 ||
        !replay.start()) {
        state.SkipWithError("cannot play the recording");
        return;
    }
    uint64_t taken = 0;
    uint64_t dropped = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        Lirex_Frame* frame = nullptr;
        Lirex_FrameInfo info{};
        if (Lirex_AcquireFrame(replay.library, 2000, &frame) != 0 || Lirex_FrameGetInfo(frame, &info) != 0) {
            Lirex_ReleaseFrame(frame);
            state.SkipWithError("acquisition failed");
            break;
        }
        dropped += info.droppedBefore;
        Lirex_ReleaseFrame(frame);
        ++taken;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Lirex_PlaybackInfo info{};
    Lirex_GetPlaybackInfo(playback, &info);
    Lirex_ClosePlayback(playback);
    state.counters["frames_per_s"] = seconds > 0 ? static_cast<double>(taken) / seconds : 0;
    state.counters["times_real_time"] = seconds > 0 ? static_cast<double>(taken) / seconds / kStreamHz : 0;
    state.counters["delivered"] = static_cast<double>(info.delivered);
    state.counters["dropped"] = static_cast<double>(dropped);
    std::filesystem::remove(path);
}
BENCHMARK(BM_ReplayAsFastAsPossible)->Arg(600)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole path at the stream's own rate: the virtual module's 30 Hz
// stream, every frame taken with the frame object and handed to the
// recorder (lz4), against the same number of frames taken without it. The
// difference of the process's CPU time is what recording costs; drops are
// the frames the recorder or the host queue lost.
void BM_RecordLiveStream(benchmark::State& state)
{
    const auto frames = static_cast<uint64_t>(state.range(0));
    VirtualStream stream;
    void* link = nullptr;
    const Lirex_USBInfo usb{4, "bench"};
    if (!stream.ok || Lirex_OpenConnectionUsb(stream.library, usb, &link) != 0) {
        state.SkipWithError("the virtual module does not stream");
        return;
    }
    const std::string path = scratch_dir() + "/live.mcap";
    // One pass over the stream, with or without a recorder, so that both passes do the same work
    // apart from submit(). The frame is submitted before the release, after which the handle is no
    // longer this loop's to use.
    auto take = [&](lirex::record::Recorder* recorder) {
        for (uint64_t i = 0; i < frames; ++i) {
            Lirex_Frame* frame = nullptr;
            if (Lirex_AcquireFrame(link, 2000, &frame) != 0)
                return false;
            if (recorder != nullptr)
                recorder->submit(frame);
            Lirex_ReleaseFrame(frame);
        }
        return true;
    };
    double extra_cpu = 0;
    double seconds = 0;
    lirex::record::RecorderCounters counters;
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        if (!take(nullptr)) {
            state.SkipWithError("acquisition failed");
            break;
        }
        const double cpu1 = process_cpu_seconds();
        lirex::record::Recorder recorder;
        if (!recorder.start(path, {}, settings_of(stream.layout)).ok()) {
            state.SkipWithError("cannot write the recording");
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        const bool ok = take(&recorder);
        // Inside both measured spans, so the work of closing the recording counts as recording
        // cost. It also runs when the pass failed.
        const bool closed = recorder.stop().ok();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu2 = process_cpu_seconds();
        if (!ok || !closed) {
            state.SkipWithError("recording failed");
            break;
        }
        // Taken after stop() has returned, so frames written during the stop are included.
        counters = recorder.counters();
        // The second pass minus the first: 1.6 s of CPU with the recorder and 1.0 s without leave
        // 0.6 s, which over 5 s of streaming is 12 percent of a core.
        extra_cpu = (cpu2 - cpu1) - (cpu1 - cpu0);
    }
    // The link was opened from the stream's library, so it closes before the stream's destructor
    // closes that library.
    Lirex_CloseConnection(link);
    state.counters["frames_per_s"] = seconds > 0 ? static_cast<double>(counters.frames) / seconds : 0;
    state.counters["recording_core_percent"] = seconds > 0 ? extra_cpu / seconds * 100 : 0;
    state.counters["dropped_by_recorder"] = static_cast<double>(counters.dropped_by_recorder);
    state.counters["dropped_by_host"] = static_cast<double>(counters.dropped_by_host);
    state.counters["written"] = static_cast<double>(counters.frames);
    std::filesystem::remove(path);
}
// One iteration holds both passes of 150 frames, about 5 s each at 30 Hz, and the reported time
// covers the two together. The figures are overwritten on each iteration, so further ones would
// only replace them.
BENCHMARK(BM_RecordLiveStream)->Arg(150)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recording and playback against the tools that do the same work on the
// same bytes, measured in one run: recording uncompressed against fwrite of
// the raw frames, recording with lz4 against "lz4 -1" on them, and playing
// an lz4 recording against "lz4 -d" of the same frames. Each side runs
// kRounds times; the counters give the best and the median ratio. Run it
// on one core (taskset -c 0): the tools inherit the affinity, and the
// playback's threads share the core as the tools' single thread does.
constexpr int kRounds = 7;

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A command's CPU time (user and system) and wall time.
struct Run {
    double cpu = 0;
    double wall = 0;
    bool ok = false;
};

Run run_command(const std::vector<std::string>& args, const std::string& out_path)
{
    Run r;
    const double start = seconds_now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            _exit(127);
        dup2(fd, 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
        return r;
    r.wall = seconds_now() - start;
    r.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

void BM_AgainstReferenceTools(benchmark::State& state)
{
    VirtualStream stream;
    if (!stream.ok) {
        state.SkipWithError("the virtual module does not stream");
        return;
    }
    // 96 distinct frames, each side taking them kPasses times over (about
    // 100 MB): what a recording costs once per file (the chunk buffer's
    // first touch) stays small beside what it costs per byte, as in a
    // recording of more than a few seconds.
    const auto frames = stream.frames(96);
    constexpr size_t kPasses = 3;
    const size_t count = frames.size() * kPasses;
    auto frame_at = [&](size_t i) -> const std::vector<uint8_t>& { return frames[i % frames.size()]; };
    const Lirex_PulsingInfo layout = stream.layout;
    Lirex_TofStopStreaming();
    const std::string dir = scratch_dir();
    const std::string raw_path = dir + "/frames.raw";
    {
        FILE* f = std::fopen(raw_path.c_str(), "wb");
        for (size_t i = 0; i < count; ++i)
            std::fwrite(frame_at(i).data(), 1, frame_at(i).size(), f);
        std::fclose(f);
    }
    const double raw_bytes = static_cast<double>(count * frames[0].size());

    // Every output file is new: a file truncated and written again costs
    // the side that truncates it (and ext4 writes such a file out at its
    // close), which is no part of either side's work.
    auto record = [&](Compression c, const std::string& path) {
        std::filesystem::remove(path);
        RecordingFile file;
        RecordingOptions options;
        options.compression = c;
        const double cpu0 = thread_cpu_seconds();
        bool ok = file.open(path, options).ok() && file.write_settings(settings_of(layout)).ok();
        for (size_t i = 0; ok && i < count; ++i) {
            RawFrameMessage m;
            m.sequence = i;
            m.monotonic_ns = static_cast<int64_t>(i + 1) * 33'333'333;
            m.realtime_ns = m.monotonic_ns;
            m.data_format = 1;
            m.layout = layout;
            m.data = frame_at(i).data();
            m.size = frame_at(i).size();
            ok = file.write_raw(m).ok();
        }
        ok = file.finish({count, 0, 0, 0}).ok() && ok;
        return ok ? thread_cpu_seconds() - cpu0 : -1.0;
    };
    auto fwrite_all = [&](const std::string& path) {
        std::filesystem::remove(path);
        const double cpu0 = thread_cpu_seconds();
        FILE* f = std::fopen(path.c_str(), "wb");
        for (size_t i = 0; i < count; ++i)
            std::fwrite(frame_at(i).data(), 1, frame_at(i).size(), f);
        std::fclose(f);
        return thread_cpu_seconds() - cpu0;
    };
    // Wall time from the open of the playback to its last frame taken.
    auto play = [&](const std::string& path) {
        const double start = seconds_now();
        void* playback = nullptr;
        if (Lirex_OpenPlayback(stream.library, path.c_str(), LIREX_PLAYBACK_FAST, &playback) != 0)
            return -1.0;
        double wall = -1.0;
        if (stream.start()) {
            size_t taken = 0;
            for (;;) {
                Lirex_Frame* frame = nullptr;
                if (Lirex_AcquireFrame(stream.library, 2000, &frame) != 0)
                    break;
                Lirex_ReleaseFrame(frame);
                ++taken;
            }
            if (taken == count)
                wall = seconds_now() - start;
        }
        Lirex_TofStopStreaming();
        Lirex_ClosePlayback(playback);
        return wall;
    };

    std::vector<double> none_ratio, lz4_ratio, play_ratio;
    std::vector<double> fwrite_ms, none_ms, lz4_ms, lz4_tool_ms, play_ms, unlz4_ms;
    const std::string lz4_rec = dir + "/lz4.mcap";
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const double ref = fwrite_all(dir + "/fwrite.raw");
            const double none = record(Compression::None, dir + "/none.mcap");
            const double lz4 = record(Compression::Lz4, lz4_rec);
            std::filesystem::remove(dir + "/frames.lz4");
            const Run tool = run_command({"lz4", "-1", "-q", "-c", raw_path}, dir + "/frames.lz4");
            const Run untool = run_command({"lz4", "-d", "-q", "-c", dir + "/frames.lz4"}, "/dev/null");
            const double played = play(lz4_rec);
            if (none < 0 || lz4 < 0 || !tool.ok || !untool.ok || played < 0) {
                state.SkipWithError("a recording, a playback or the lz4 tool failed (is lz4 installed?)");
                return;
            }
            fwrite_ms.push_back(ref * 1e3);
            none_ms.push_back(none * 1e3);
            lz4_ms.push_back(lz4 * 1e3);
            lz4_tool_ms.push_back(tool.cpu * 1e3);
            unlz4_ms.push_back(untool.wall * 1e3);
            play_ms.push_back(played * 1e3);
            none_ratio.push_back(none / ref);
            lz4_ratio.push_back(lz4 / tool.cpu);
            play_ratio.push_back(untool.wall / played);
        }
    }
    auto best_low = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    auto best_high = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    state.counters["MB"] = raw_bytes / 1e6;
    state.counters["fwrite_cpu_ms_median"] = median_of(fwrite_ms);
    state.counters["none_cpu_ms_median"] = median_of(none_ms);
    state.counters["none_vs_fwrite_best"] = best_low(none_ratio);
    state.counters["none_vs_fwrite_median"] = median_of(none_ratio);
    state.counters["lz4_cpu_ms_median"] = median_of(lz4_ms);
    state.counters["lz4_1_tool_cpu_ms_median"] = median_of(lz4_tool_ms);
    state.counters["lz4_vs_lz4_1_best"] = best_low(lz4_ratio);
    state.counters["lz4_vs_lz4_1_median"] = median_of(lz4_ratio);
    state.counters["play_wall_ms_median"] = median_of(play_ms);
    state.counters["lz4_d_wall_ms_median"] = median_of(unlz4_ms);
    state.counters["play_speed_vs_lz4_d_best"] = best_high(play_ratio);
    state.counters["play_speed_vs_lz4_d_median"] = median_of(play_ratio);
    std::printf("goals: recording uncompressed <= 1.5x fwrite (median %.2fx), lz4 <= 1.1x 'lz4 -1' (median %.2fx), "
                "playback of lz4 >= 0.8x the speed of 'lz4 -d' (median %.2fx)\n",
                median_of(none_ratio), median_of(lz4_ratio), median_of(play_ratio));
    for (const char* f : {"/fwrite.raw", "/none.mcap", "/lz4.mcap", "/frames.lz4", "/frames.raw"})
        std::filesystem::remove(dir + f);
}
BENCHMARK(BM_AgainstReferenceTools)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
