// The frame object against the virtual module: one frame, every view, the
// frame's stamp and sequence number, and a frame that outlives the library.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <atomic>
#include <sys/syscall.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "support/reply_drain.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPulses = 120, kLines = 720, kPixels = kPulses * kLines;  // 480 x 180 output
constexpr uint32_t kSamples = 2 * kPixels;

std::vector<uint8_t> calibration_blob(uint32_t values)
{
    std::vector<uint8_t> blob(44 + 4 * size_t{values}, 0);
    const uint32_t words[] = {0xFED1D708, 2, 1, 0, 0, 0, 5, 4 * values};
    std::memcpy(blob.data(), words, sizeof words);
    for (uint32_t i = 0; i < values; ++i) {
        const float v = 0.75f * static_cast<float>(i % 40);
        std::memcpy(&blob[44 + 4 * i], &v, 4);
    }
    return blob;
}

// Ranges around the reference distances with every 37th pixel unmeasured
// (range 0), intensities below 4,096 so the correction table applies.
std::vector<uint16_t> test_frame()
{
    std::vector<uint16_t> frame(kSamples);
    for (uint32_t i = 0; i < kPixels; ++i) {
        frame[2 * i] = i % 37 == 0 ? 0 : static_cast<uint16_t>(250 + (i * 7) % 300);
        frame[2 * i + 1] = static_cast<uint16_t>((i * 13) % 4000);
    }
    return frame;
}

int64_t now_ns(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Whether thread tid of this process is asleep (state S in its stat line)
// within the limit.
bool thread_sleeps_soon(const std::atomic<pid_t>& tid, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tid != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t end = text.rfind(')');
            if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S') {
                return true;
            }
        }
        std::this_thread::sleep_for(1ms);  // polls the thread's state with a bound
    }
    return false;
}

struct Held {
    Lirex_Frame* frame = nullptr;
    ~Held() { Lirex_ReleaseFrame(frame); }
};

class FrameApi : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        const auto blob = calibration_blob(4096);
        ASSERT_EQ(LirexSim_SetCalibration(blob.data(), blob.size()), 0);
        const Lirex_TofPulsingConfig pulsing{0, kPulses, 4, 1, 0, 0};
        ASSERT_EQ(LirexSim_SetTofPulsingConfig(&pulsing), 0);
        ASSERT_EQ(LirexSim_SetTofDataFormat(1), 0);
        ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
    }
    void TearDown() override
    {
        if (library_ != nullptr) {
            Lirex_CloseLibrary(library_);
        }
        LirexSim_PushFrame(nullptr, 0);
        LirexSim_Uninstall();
    }

    void start_streaming()
    {
        testing::internal::CaptureStdout();
        ASSERT_EQ(Lirex_TofStartStreaming(20), 0);
        testing::internal::GetCapturedStdout();
    }

    lirex::limits::test::ScopedShortLimits limits_;
    lirex::test::ScopedReplyDrain drain_{0};
    void* library_ = nullptr;
};

// The warnings the library logs while it lives.
struct WarningLog {
    WarningLog() { Lirex_SetLogHandler(&WarningLog::keep, this); }
    ~WarningLog() { Lirex_SetLogHandler(nullptr, nullptr); }
    static void keep(int32_t level, const char* message, void* self)
    {
        if (level == LIREX_LOG_WARNING) {
            auto* log = static_cast<WarningLog*>(self);
            std::lock_guard lock(log->mutex);
            log->lines.emplace_back(message);
        }
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A stream whose format gives frames of another layout than the module's
// pulsing setting is warned of, by preset or by format; one that fits is
// not.
TEST(StreamLayoutWarning, FramesUnlikeTheModulesSettingAreWarnedOf)
{
    struct Case {
        uint16_t pulses;
        uint32_t interleave;
        int32_t preset;  // -1: stream format 0 (480 pulses), chosen by index
        const char* warning;  // null: none
    };
    const Case cases[] = {
        {120, 4, 20, nullptr},
        {360, 2, 50, nullptr},
        {120, 4, -1, nullptr},
        {100, 1, 20, "frames are 480 x 180 pixels (120 pulses, interleave 4), but the module is set to 100 x 720 "
                     "(100 pulses, interleave 1)"},
        {120, 4, 50, "frames are 720 x 360 pixels (360 pulses, interleave 2), but the module is set to 480 x 180"},
        {360, 1, -1, "frames are 480 x 180 pixels (120 pulses, interleave 4), but the module is set to 360 x 720"},
    };
    lirex::limits::test::ScopedShortLimits limits;
    lirex::test::ScopedReplyDrain drain{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pulses) + " pulses, interleave " + std::to_string(c.interleave) + ", preset " +
                     std::to_string(c.preset));
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        const Lirex_TofPulsingConfig pulsing{0, c.pulses, c.interleave, 1, 0, 0};
        ASSERT_EQ(LirexSim_SetTofPulsingConfig(&pulsing), 0);
        ASSERT_EQ(LirexSim_SetTofDataFormat(1), 0);
        void* library = nullptr;
        ASSERT_EQ(Lirex_OpenLibrary(&library), 0);
        {
            WarningLog log;
            testing::internal::CaptureStdout();
            if (c.preset > 0) {
                EXPECT_EQ(Lirex_TofStartStreaming(c.preset), 0);
            } else {
                EXPECT_EQ(Lirex_EnableFrameCapture(), 0);
                EXPECT_EQ(Lirex_UVC_SetStreamingFormat(0), 0);
            }
            testing::internal::GetCapturedStdout();
            const auto lines = log.taken();
            if (c.warning == nullptr) {
                EXPECT_TRUE(lines.empty()) << lines.front();
            } else {
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
            }
        }
        Lirex_TofStopStreaming();
        Lirex_CloseLibrary(library);
        LirexSim_Uninstall();
    }
}

struct Views {
    std::vector<uint32_t> raw_samples = std::vector<uint32_t>(kSamples);
    std::vector<uint32_t> planes = std::vector<uint32_t>(kSamples);
    std::vector<uint32_t> raw_order = std::vector<uint32_t>(kSamples);
    std::vector<uint16_t> first = std::vector<uint16_t>(kPixels), second = std::vector<uint16_t>(kPixels);
    std::vector<unsigned char> record = std::vector<unsigned char>(320 + 16 * kPixels);
    std::vector<float> points = std::vector<float>(4 * kPixels);
};

Views views_of(const Lirex_Frame* frame)
{
    Views v;
    EXPECT_EQ(Lirex_FrameGetRawSamples(frame, v.raw_samples.data(), kSamples), 0);
    EXPECT_EQ(Lirex_FrameGetPlanes(frame, 1, v.planes.data(), kSamples), 0);
    EXPECT_EQ(Lirex_FrameGetPlanes(frame, 0, v.raw_order.data(), kSamples), 0);
    EXPECT_EQ(Lirex_FrameGetImages(frame, v.first.data(), v.second.data(), kPixels), 0);
    EXPECT_EQ(Lirex_FrameGetPointRecord(frame, v.record.data(), v.record.size()), 0);
    EXPECT_EQ(Lirex_FrameGetPoints(frame, v.points.data(), kPixels), 0);
    return v;
}

void expect_same(const Views& a, const Views& b)
{
    EXPECT_EQ(a.raw_samples, b.raw_samples);
    EXPECT_EQ(a.planes, b.planes);
    EXPECT_EQ(a.raw_order, b.raw_order);
    EXPECT_EQ(a.first, b.first);
    EXPECT_EQ(a.second, b.second);
    EXPECT_EQ(a.record, b.record);
    EXPECT_EQ(std::memcmp(a.points.data(), b.points.data(), a.points.size() * 4), 0);
}

// Metric points against the point record of the same frame: the same
// places, x, y, z the record's values in millimetres before truncation,
// NaN exactly where the module measured no range.
void expect_points_follow_record(const Views& v, const std::vector<uint16_t>& frame)
{
    size_t invalid = 0;
    for (uint32_t k = 0; k < kPixels; ++k) {
        int32_t record[4];
        std::memcpy(record, &v.record[320 + 16 * size_t{k}], 16);
        const float* p = &v.points[4 * size_t{k}];
        // Module order: output pixel k is raw pixel k.
        const bool measured = frame[2 * k] != 0;
        ASSERT_EQ(std::isnan(p[0]), !measured) << k;
        ASSERT_EQ(std::isnan(p[1]), !measured) << k;
        ASSERT_EQ(std::isnan(p[2]), !measured) << k;
        ASSERT_EQ(static_cast<uint32_t>(p[3]), static_cast<uint32_t>(record[3])) << k;
        if (!measured) {
            ++invalid;
            continue;
        }
        ASSERT_NEAR(p[0] * 1000.0f, static_cast<float>(record[0]), 1.0f) << k;
        ASSERT_NEAR(p[1] * 1000.0f, static_cast<float>(record[1]), 1.0f) << k;
        ASSERT_NEAR(p[2] * 1000.0f, static_cast<float>(record[2]), 1.0f) << k;
    }
    EXPECT_EQ(invalid, (kPixels + 36) / 37);
}

TEST_F(FrameApi, ViewsOfOneFrameAgreeWithEachOtherAndWithTheAcquisitionExports)
{
    const auto frame = test_frame();
    ASSERT_EQ(LirexSim_PushFrame(frame.data(), frame.size() * 2), 0);  // repeated from now on
    start_streaming();

    Held held;
    ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &held.frame), 0);
    ASSERT_NE(held.frame, nullptr);
    Lirex_FrameInfo info{};
    ASSERT_EQ(Lirex_FrameGetInfo(held.frame, &info), 0);
    EXPECT_EQ(info.lines, 180u);
    EXPECT_EQ(info.pulses, 480u);
    EXPECT_EQ(info.pixels, kPixels);
    EXPECT_EQ(info.samples, kSamples);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.dataFormat, 1u);
    EXPECT_EQ(info.rawBytes, kSamples * 2);
    EXPECT_EQ(info.layout.pulsesEffective, 480u);
    const uint8_t* raw = nullptr;
    size_t raw_size = 0;
    ASSERT_EQ(Lirex_FrameGetRaw(held.frame, &raw, &raw_size), 0);
    ASSERT_EQ(raw_size, frame.size() * 2);
    EXPECT_EQ(std::memcmp(raw, frame.data(), raw_size), 0);

    // Views again and again: the same answers, no other frame taken.
    const Views v = views_of(held.frame);
    expect_same(v, views_of(held.frame));
    for (uint32_t k = 0; k < kSamples; k += 101) {
        ASSERT_EQ(v.raw_samples[k], frame[k]);
    }
    expect_points_follow_record(v, frame);

    // The acquisition exports take further frames, all the same pushed one.
    std::vector<uint32_t> planes(kSamples), raw_order(kSamples), samples(kSamples);
    int32_t acquired = 0;
    ASSERT_EQ(Lirex_AcquireTofFrames(library_, 1, planes.data(), &acquired), 0);
    EXPECT_EQ(planes, v.planes);
    ASSERT_EQ(Lirex_AcquireTofFrameNoInterleave(1, raw_order.data(), &acquired), 0);
    EXPECT_EQ(raw_order, v.raw_order);
    ASSERT_EQ(Lirex_AcquireTofFrameRaw(1, samples.data(), &acquired), 0);
    EXPECT_EQ(samples, v.raw_samples);
    std::vector<uint16_t> first(kPixels), second(kPixels);
    ASSERT_EQ(Lirex_TofGetFrame(first.data(), second.data()), 0);
    EXPECT_EQ(first, v.first);
    EXPECT_EQ(second, v.second);
    std::vector<unsigned char> record(320 + 16 * kPixels);
    ASSERT_EQ(Lirex_AcquireTofFramePcd(record.data()), 0);
    EXPECT_EQ(record, v.record);

    // With the acquisition correction on, new frames are corrected; the
    // frame held keeps the settings it was taken with.
    ASSERT_EQ(Lirex_SetAcquisitionDepthCorrection(1), 0);
    Held corrected;
    ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &corrected.frame), 0);
    const Views c = views_of(corrected.frame);
    EXPECT_NE(c.planes, v.planes);
    EXPECT_NE(c.record, v.record);
    EXPECT_EQ(c.raw_samples, v.raw_samples);
    expect_same(views_of(held.frame), v);
    ASSERT_EQ(Lirex_AcquireTofFrames(library_, 1, planes.data(), &acquired), 0);
    EXPECT_EQ(planes, c.planes);
    ASSERT_EQ(Lirex_AcquireTofFramePcd(record.data()), 0);
    EXPECT_EQ(record, c.record);

    // Frames outlive the library, and a second reference outlives the first.
    ASSERT_EQ(Lirex_RetainFrame(held.frame), 0);
    ASSERT_EQ(Lirex_CloseLibrary(library_), 0);
    library_ = nullptr;
    expect_same(views_of(held.frame), v);
    ASSERT_EQ(Lirex_ReleaseFrame(held.frame), 0);
    expect_same(views_of(held.frame), v);
}

// One frame shared by threads: each takes a reference, makes every view
// and drops its reference; the last one frees the frame.
// The virtual module's live scene as the host sees it: its no-return
// patch (the top sixth of the rows, the left quarter of the columns) and
// its scattered holes are NaN points, and one frame differs from the next.
TEST_F(FrameApi, TheLiveScenesPixelsWithoutAReturnAreNaNPoints)
{
    ASSERT_EQ(LirexSim_SetSceneMotion(1, 3), 0);
    start_streaming();
    std::vector<std::vector<float>> points(2, std::vector<float>(4 * kPixels));
    for (auto& p : points) {
        Held held;
        ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &held.frame), 0);
        ASSERT_EQ(Lirex_FrameGetPoints(held.frame, p.data(), kPixels), 0);
    }
    constexpr uint32_t kRows = 180, kColumns = 480;
    size_t holes_elsewhere = 0;
    for (uint32_t row = 0; row < kRows; ++row) {
        for (uint32_t column = 0; column < kColumns; ++column) {
            const float z = points[0][4 * (size_t{row} * kColumns + column) + 2];
            if (row < kRows / 6 && column < kColumns / 4) {
                ASSERT_TRUE(std::isnan(z)) << "row " << row << " column " << column;
            } else {
                holes_elsewhere += std::isnan(z);
            }
        }
    }
    EXPECT_GT(holes_elsewhere, 0u);
    EXPECT_LT(holes_elsewhere, size_t{kPixels} / 50);
    EXPECT_NE(std::memcmp(points[0].data(), points[1].data(), points[0].size() * sizeof(float)), 0);
    EXPECT_EQ(Lirex_TofStopStreaming(), 0);
}

TEST_F(FrameApi, ThreadsShareAFrameAndItsViews)
{
    const auto frame = test_frame();
    ASSERT_EQ(LirexSim_PushFrame(frame.data(), frame.size() * 2), 0);
    start_streaming();
    Lirex_Frame* shared = nullptr;
    ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &shared), 0);
    const Views expected = views_of(shared);
    std::vector<std::thread> threads;
    std::vector<int> same(4, 0);
    for (int t = 0; t < 4; ++t) {
        ASSERT_EQ(Lirex_RetainFrame(shared), 0);
        threads.emplace_back([&, t] {
            const Views v = views_of(shared);
            same[t] = v.planes == expected.planes && v.record == expected.record &&
                      std::memcmp(v.points.data(), expected.points.data(), v.points.size() * 4) == 0;
            Lirex_ReleaseFrame(shared);
        });
    }
    ASSERT_EQ(Lirex_ReleaseFrame(shared), 0);  // the threads' references keep it
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(same, std::vector<int>(4, 1));
}

TEST_F(FrameApi, SequenceNumbersAndCaptureTimesGrowAndGapsShow)
{
    start_streaming();
    std::vector<Lirex_FrameInfo> infos;
    for (int i = 0; i < 4; ++i) {
        Held held;
        ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &held.frame), 0);
        Lirex_FrameInfo info{};
        ASSERT_EQ(Lirex_FrameGetInfo(held.frame, &info), 0);
        const int64_t mono = now_ns(CLOCK_MONOTONIC), real = now_ns(CLOCK_REALTIME);
        // Captured in the past, recently, on both clocks alike.
        EXPECT_LE(info.monotonicNs, mono);
        EXPECT_LT(mono - info.monotonicNs, 2'000'000'000);
        EXPECT_LT(std::llabs((real - info.realtimeNs) - (mono - info.monotonicNs)), 50'000'000);
        infos.push_back(info);
    }
    for (size_t i = 1; i < infos.size(); ++i) {
        EXPECT_GT(infos[i].sequence, infos[i - 1].sequence);
        EXPECT_GT(infos[i].monotonicNs, infos[i - 1].monotonicNs);
        // Every number is accounted for: taken, or dropped by the queue.
        EXPECT_EQ(infos[i].sequence - infos[i - 1].sequence - 1, infos[i].droppedBefore);
    }

    // The bridge loses five frames: the numbers jump, the queue dropped none.
    ASSERT_EQ(LirexSim_SkipFrameSequence(5), 0);
    uint64_t last = infos.back().sequence;
    bool gap = false;
    for (int i = 0; i < 30 && !gap; ++i) {
        Held held;
        ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &held.frame), 0);
        Lirex_FrameInfo info{};
        ASSERT_EQ(Lirex_FrameGetInfo(held.frame, &info), 0);
        const uint64_t step = info.sequence - last - info.droppedBefore;
        ASSERT_TRUE(step == 1 || step == 6) << last << " then " << info.sequence;
        gap = step == 6;
        last = info.sequence;
    }
    EXPECT_TRUE(gap);
}

// A close of the library ends a frame wait at once with -10; the frame the
// caller already holds stays usable.
TEST_F(FrameApi, CloseDuringAWaitEndsItWithNotConnected)
{
    start_streaming();
    Held held;
    ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &held.frame), 0);
    ASSERT_EQ(Lirex_TofStopStreaming(), 0);  // no more frames: the next wait runs its course
    LIREX_RC waited = 0;
    std::chrono::steady_clock::duration took{};
    std::atomic<pid_t> waiter_tid{0};
    std::thread waiter([&] {
        waiter_tid = static_cast<pid_t>(syscall(SYS_gettid));
        Lirex_Frame* none = nullptr;
        const auto begin = std::chrono::steady_clock::now();
        waited = Lirex_AcquireFrame(nullptr, 10000, &none);
        took = std::chrono::steady_clock::now() - begin;
        Lirex_ReleaseFrame(none);
    });
    // Nothing else in the call can block while no close runs, so a
    // sleeping waiter is waiting for a frame.
    EXPECT_TRUE(thread_sleeps_soon(waiter_tid, 5s));
    ASSERT_EQ(Lirex_CloseLibrary(library_), 0);
    library_ = nullptr;
    waiter.join();
    EXPECT_EQ(waited, LIREX_RC_NOT_CONNECTED);
    EXPECT_LT(took, 5s) << "the close did not end the wait";
    Lirex_FrameInfo info{};
    EXPECT_EQ(Lirex_FrameGetInfo(held.frame, &info), 0);
    std::vector<float> points(4 * kPixels);
    EXPECT_EQ(Lirex_FrameGetPoints(held.frame, points.data(), kPixels), 0);
}

TEST_F(FrameApi, RefusalsAndTimeouts)
{
    Held held;
    EXPECT_EQ(Lirex_AcquireFrame(nullptr, 10, nullptr), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_AcquireFrame(nullptr, 10, &held.frame), LIREX_RC_NOT_INITIALIZED);
    EXPECT_EQ(held.frame, nullptr);
    start_streaming();
    ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &held.frame), 0);

    // No frame within the wait: -4 after about the wait.
    ASSERT_EQ(Lirex_TofStopStreaming(), 0);
    Lirex_Frame* none = nullptr;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(Lirex_AcquireFrame(nullptr, 100, &none), LIREX_RC_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 2000ms);
    EXPECT_EQ(none, nullptr);

    // Outputs too small or missing: -6 and nothing written.
    std::vector<uint32_t> small(kSamples - 1, 7);
    EXPECT_EQ(Lirex_FrameGetPlanes(held.frame, 1, small.data(), small.size()), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_FrameGetRawSamples(held.frame, small.data(), small.size()), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(small[0], 7u);
    std::vector<float> points(4 * kPixels);
    EXPECT_EQ(Lirex_FrameGetPoints(held.frame, points.data(), kPixels - 1), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_FrameGetPoints(held.frame, nullptr, kPixels), LIREX_RC_INVALID_ARG);
    std::vector<unsigned char> record(320 + 16 * kPixels);
    EXPECT_EQ(Lirex_FrameGetPointRecord(held.frame, record.data(), record.size() - 1), LIREX_RC_INVALID_ARG);
    std::vector<uint16_t> image(kPixels);
    EXPECT_EQ(Lirex_FrameGetImages(held.frame, image.data(), nullptr, kPixels), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_FrameGetPoints(nullptr, points.data(), kPixels), LIREX_RC_INVALID_ARG);
    Lirex_FrameInfo info{};
    EXPECT_EQ(Lirex_FrameGetInfo(nullptr, &info), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_FrameGetInfo(held.frame, nullptr), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_RetainFrame(nullptr), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_ReleaseFrame(nullptr), 0);

    ASSERT_EQ(Lirex_Frame_Close(), 0);
    EXPECT_EQ(Lirex_AcquireFrame(nullptr, 10, &none), LIREX_RC_NO_TOF_PIPELINE);
}

}  // namespace
