// An application's cost per frame in a live stream: the virtual module
// streams preset 20 (480 x 180 pixels, 30 frames a second) and every frame
// is taken as an application takes it, Lirex_AcquireFrame, then
// Lirex_FrameGetPoints into the application's buffer, then
// Lirex_ReleaseFrame, with the idle gap of the stream between frames (the
// caches and the processor cool down as they do in an application). Each
// frame's take starts once the frame is queued, so the time is the
// library's work and not the wait for the bridge. In the same loop, after
// the same gap, a memcpy of the points' bytes between two buffers of the
// application is timed; the order of the two alternates from frame to
// frame, so neither always runs first after the gap. Prints best, median
// and mean of both and their ratios against the goal (1.2). Pin it:
// taskset -c 0 frame_stream_bench [--frames N]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"

namespace {

constexpr double kGoal = 1.2;
constexpr int kWarmupFrames = 15;

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until(int64_t ns)
{
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
    }
}

struct Stats {
    double best = 0, median = 0, mean = 0;
};

Stats stats_of(std::vector<double> v)
{
    Stats s;
    std::sort(v.begin(), v.end());
    s.best = v.front();
    s.median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    double sum = 0;
    for (const double x : v) {
        sum += x;
    }
    s.mean = sum / static_cast<double>(v.size());
    return s;
}

[[noreturn]] void fail(const char* what, int rc)
{
    std::fprintf(stderr, "frame_stream_bench: %s failed: %d\n", what, rc);
    std::exit(2);
}

void check(const char* what, int rc)
{
    if (rc != 0) {
        fail(what, rc);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int frames = 300;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--frames" && i + 1 < argc) {
            frames = std::max(10, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: frame_stream_bench [--frames N]\n");
            return 2;
        }
    }
    // Warnings and errors only: the figures are the output.
    check("setting the log level", Lirex_SetLogLevel(LIREX_LOG_WARNING));
    check("starting the virtual module", LirexSim_Install());
    void* library = nullptr;
    check("opening the library", Lirex_OpenLibrary(&library));
    check("starting preset 20", Lirex_TofStartStreaming(20));

    // The warm-up frames give the size and the stream's period from their
    // capture stamps.
    Lirex_FrameInfo info{};
    int64_t first_stamp = 0;
    for (int i = 0; i < kWarmupFrames; ++i) {
        Lirex_Frame* frame = nullptr;
        check("acquiring a frame", Lirex_AcquireFrame(nullptr, 5000, &frame));
        check("reading the frame's information", Lirex_FrameGetInfo(frame, &info));
        Lirex_ReleaseFrame(frame);
        if (i == 0) {
            first_stamp = info.monotonicNs;
        }
    }
    const int64_t period = (info.monotonicNs - first_stamp) / (kWarmupFrames - 1);
    const size_t points_bytes = size_t{info.pixels} * 4 * sizeof(float);
    std::vector<float> points(size_t{info.pixels} * 4);
    std::vector<unsigned char> copy_from(points_bytes, 1), copy_to(points_bytes, 0);

    std::vector<double> take_ns, copy_ns;
    uint64_t dropped = 0, last_sequence = info.sequence;
    int64_t last_stamp = info.monotonicNs;
    for (int i = 0; i < frames; ++i) {
        // Half a period after the next frame's capture: it is queued, the
        // one after it is not yet sent.
        sleep_until(last_stamp + period + period / 2);
        const auto time_copy = [&] {
            const int64_t t0 = monotonic_ns();
            std::memcpy(copy_to.data(), copy_from.data(), points_bytes);
            asm volatile("" : : "r"(copy_to.data()) : "memory");
            copy_ns.push_back(static_cast<double>(monotonic_ns() - t0));
        };
        if (i % 2 == 1) {
            time_copy();
        }
        const int64_t t0 = monotonic_ns();
        Lirex_Frame* frame = nullptr;
        check("acquiring a frame", Lirex_AcquireFrame(nullptr, 5000, &frame));
        check("converting to points", Lirex_FrameGetPoints(frame, points.data(), info.pixels));
        const int64_t t1 = monotonic_ns();
        check("reading the frame's information", Lirex_FrameGetInfo(frame, &info));
        Lirex_ReleaseFrame(frame);
        take_ns.push_back(static_cast<double>(t1 - t0));
        asm volatile("" : : "r"(points.data()) : "memory");
        if (i % 2 == 0) {
            time_copy();
        }
        dropped += info.droppedBefore + (info.sequence - last_sequence - 1);
        last_sequence = info.sequence;
        last_stamp = info.monotonicNs;
    }
    Lirex_TofStopStreaming();
    Lirex_CloseLibrary(library);
    LirexSim_Uninstall();

    const Stats take = stats_of(take_ns), copy = stats_of(copy_ns);
    std::printf("stream: %d frames of %u x %u at %.1f frames/s, %llu lost or dropped\n", frames, info.pulses,
                info.lines, 1e9 / static_cast<double>(period), static_cast<unsigned long long>(dropped));
    std::printf("  %-38s %9s %9s %9s\n", "per frame, us", "best", "median", "mean");
    std::printf("  %-38s %9.1f %9.1f %9.1f\n", "acquire + points + release", take.best / 1e3, take.median / 1e3,
                take.mean / 1e3);
    std::printf("  %-38s %9.1f %9.1f %9.1f\n", ("memcpy of the points' " + std::to_string(points_bytes) + " bytes").c_str(),
                copy.best / 1e3, copy.median / 1e3, copy.mean / 1e3);
    std::printf("  %-38s %9.2f %9.2f %9.2f\n", "ratio", take.best / copy.best, take.median / copy.median,
                take.mean / copy.mean);
    const bool met = take.mean / copy.mean <= kGoal;
    std::printf("goal (mean within %.1f memcpys of the same bytes): %s\n", kGoal, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
