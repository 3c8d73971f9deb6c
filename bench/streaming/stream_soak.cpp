// Streams from the virtual video bridge at its fastest format for a given
// time while a reader takes frames as fast as it can. Every frame carries a
// sequence number and a pattern derived from it, so the reader can tell a
// whole frame from a torn or mixed one and check that each is newer than the
// last, and times the copy step of calls that find a frame queued. Resident
// memory is sampled after a warm-up and at the end: the frame
// queue is bounded, so it must stay flat.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lirex/lirex_sim.h"
#include "lirex/toflib.h"
#include "sim/faces.h"
#include "sim/video/video_bridge.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr long kAllowedGrowthKiB = 16 * 1024;

long resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void fill_frame(std::vector<uint8_t>& frame, uint64_t sequence)
{
    std::memcpy(frame.data(), &sequence, sizeof sequence);
    for (size_t i = sizeof sequence; i < frame.size(); ++i) {
        frame[i] = static_cast<uint8_t>(sequence * 31 + i);
    }
}

bool frame_whole(const std::vector<uint8_t>& frame, uint64_t* sequence)
{
    std::memcpy(sequence, frame.data(), sizeof *sequence);
    for (size_t i = sizeof *sequence; i < frame.size(); ++i) {
        if (frame[i] != static_cast<uint8_t>(*sequence * 31 + i)) {
            return false;
        }
    }
    return true;
}

int fail(const char* what)
{
    std::fprintf(stderr, "stream_soak: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 600;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
            return 2;
        }
    }
    if (seconds <= 0) {
        return fail("--seconds must be positive");
    }

    toflib_set_logging_level(4);  // the frame-size errors are not expected; keep errors only
    lirex::sim::install_video_bridge();
    toflib_context* ctx = nullptr;
    int32_t type = 0;
    if (toflib_create(&ctx) != TOFLIB_OK || toflib_connect(ctx, &type) != TOFLIB_OK) {
        return fail("cannot connect to the virtual bridge");
    }
    uint8_t count = 0;
    toflib_stream_format formats[255];
    toflib_stream_get_formats(ctx, &count, formats);
    if (count == 0) {
        return fail("the bridge lists no format");
    }
    const auto fastest = static_cast<uint8_t>(
        std::min_element(formats, formats + count,
                         [](const auto& a, const auto& b) { return a.AvgTimePerFrame < b.AvgTimePerFrame; }) -
        formats);
    const toflib_stream_format& format = formats[fastest];
    const size_t frame_bytes = size_t{format.FrameWidth} * format.FrameHeight * format.PixelBitCount / 8;
    std::printf("format %u: %u x %u x %u bits, %u us a frame, %zu bytes\n", fastest,
                format.FrameWidth, format.FrameHeight, format.PixelBitCount,
                format.AvgTimePerFrame, frame_bytes);

    // The feeder keeps the bridge's pushed queue filled with numbered frames.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        std::vector<uint8_t> frame(frame_bytes);
        for (uint64_t sequence = 1; !stop;) {
            fill_frame(frame, sequence);
            if (LirexSim_PushFrame(frame.data(), frame.size()) == 0) {
                ++sequence;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });

    if (toflib_stream_set_format(ctx, fastest) != TOFLIB_OK) {
        stop = true;
        feeder.join();
        return fail("cannot select the format");
    }

    std::vector<uint8_t> buffer(frame_bytes);
    uint64_t received = 0, timeouts = 0, torn = 0, stale = 0, last = 0;
    uint64_t first_sequence = 0;
    double copy_ns_total = 0, copy_ns_max = 0;
    uint64_t copies_timed = 0;
    long rss_warm = 0, rss_peak = 0;
    const auto begin = clock_type::now();
    const auto end = begin + std::chrono::duration<double>(seconds);
    const auto warm = begin + std::chrono::duration<double>(std::min(5.0, seconds / 10));
    bool warmed = false;
    const auto interval = std::chrono::microseconds(format.AvgTimePerFrame);
    for (uint64_t iteration = 0; clock_type::now() < end; ++iteration) {
        // The reader is faster than the bridge, so its calls mostly wait for
        // the next frame. Every tenth call comes a frame late: the frame is
        // queued, and the call's time is the copy step alone.
        if (iteration % 10 == 9) {
            std::this_thread::sleep_for(interval * 11 / 10);
        }
        int32_t queued = 0;
        toflib_get_queue_size(ctx, &queued);
        std::memset(buffer.data(), 0, sizeof(uint64_t));
        const auto call = clock_type::now();
        toflib_stream_get_frame(ctx, buffer.data());
        const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - call).count();
        uint64_t sequence = 0;
        std::memcpy(&sequence, buffer.data(), sizeof sequence);
        if (sequence == 0) {
            ++timeouts;
            continue;
        }
        if (queued > 0) {
            copy_ns_total += ns;
            copy_ns_max = std::max(copy_ns_max, ns);
            ++copies_timed;
        }
        if (!frame_whole(buffer, &sequence)) {
            ++torn;
        } else if (sequence <= last) {
            ++stale;
        }
        if (first_sequence == 0) {
            first_sequence = sequence;
        }
        last = std::max(last, sequence);
        ++received;
        if (!warmed && clock_type::now() >= warm) {
            rss_warm = resident_kib();
            warmed = true;
        }
        rss_peak = std::max(rss_peak, resident_kib());
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - begin).count();
    const long rss_end = resident_kib();

    toflib_stream_stop(ctx);
    stop = true;
    feeder.join();
    toflib_disconnect(ctx);
    toflib_destroy(ctx);
    LirexSim_PushFrame(nullptr, 0);
    lirex::sim::uninstall_video_bridge();

    const uint64_t delivered = last >= first_sequence && received ? last - first_sequence + 1 : 0;
    std::printf("ran %.1f s\n", elapsed);
    std::printf("frames received %llu (%.2f per second), delivered by the bridge %llu (%.2f per second)\n",
                static_cast<unsigned long long>(received), received / elapsed,
                static_cast<unsigned long long>(delivered), delivered / elapsed);
    std::printf("copy per frame: mean %.1f us, max %.1f us over %llu frames already queued\n",
                copies_timed ? copy_ns_total / copies_timed / 1000 : 0.0, copy_ns_max / 1000,
                static_cast<unsigned long long>(copies_timed));
    std::printf("torn %llu, not newer %llu, waits without a frame %llu\n",
                static_cast<unsigned long long>(torn), static_cast<unsigned long long>(stale),
                static_cast<unsigned long long>(timeouts));
    std::printf("resident memory: %ld KiB after warm-up, %ld KiB peak, %ld KiB at the end\n",
                rss_warm, rss_peak, rss_end);

    int rc = 0;
    if (received == 0) {
        rc = fail("no frame received");
    }
    if (torn != 0 || stale != 0) {
        rc = fail("frames torn or out of order");
    }
    if (warmed && rss_peak - rss_warm > kAllowedGrowthKiB) {
        rc = fail("resident memory grew");
    }
    std::printf("%s\n", rc == 0 ? "PASS" : "FAIL");
    return rc;
}
