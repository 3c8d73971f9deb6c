// Closing and reopening the library while other threads are inside its
// exports: settings commands and layout reads over a serial link to the
// virtual module, and frame waits on the video bridge. Nothing used by a
// running export may be freed under it, a close must end the frame waits
// at once, and the layout must never be seen half-changed.
//
// LIREX_STRESS_CYCLES sets the number of close/reopen cycles (default 8).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "tof/frame_limits.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxSamples = size_t{krel::toflib::kMaxPixels} * krel::toflib::kMaxChannels;
// A close that is not woken by its waiters hangs; one that is takes a
// fraction of this.
constexpr auto kCloseBound = 10s;
constexpr auto kCommandGap = 20ms;
constexpr auto kLoopPause = 200us;

int StressCycles()
{
    const char* text = std::getenv("LIREX_STRESS_CYCLES");
    const int cycles = text != nullptr ? std::atoi(text) : 0;
    return cycles > 0 ? cycles : 8;
}

// The sizes of a layout follow from its factors; a layout read while
// another thread changes it shows itself here.
bool Consistent(const Lirex_PulsingInfo& info)
{
    const uint32_t channels = info.bytesPerPixel / 2;
    return info.interleave != 0 && info.pulsesEffective == info.interleave * info.pulses &&
           info.linesEffective == info.lines / info.interleave &&
           info.samples == info.pulses * info.lines * channels;
}

class CloseUnderLoad : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        ASSERT_EQ(LirexSim_OpenSerial(path_, sizeof path_), 0);
    }
    void TearDown() override
    {
        stop_ = true;
        for (std::thread& t : threads_) {
            t.join();
        }
        if (library_ != nullptr) {
            Lirex_CloseLibrary(library_);
        }
        LirexSim_CloseSerial();
        LirexSim_Uninstall();
    }

    void Open()
    {
        ASSERT_EQ(Lirex_OpenLibrary(&library_), LIREX_RC_SUCCESS);
        void* serial = nullptr;
        ASSERT_EQ(Lirex_OpenConnectionRs232(library_, {path_, 115200, 0, 1}, &serial), LIREX_RC_SUCCESS);
        connection_ = serial;
    }

    // Returns how long the close took.
    Clock::duration Close()
    {
        const auto start = Clock::now();
        const LIREX_RC rc = Lirex_CloseLibrary(library_);
        EXPECT_TRUE(rc == LIREX_RC_SUCCESS || rc == LIREX_RC_FAILURE) << rc;
        library_ = nullptr;
        return Clock::now() - start;
    }

    // Loops `body` on a new thread until the test ends. A short pause after
    // each call keeps calls that return at once (library closed, stream not
    // connected) from taking every core from the tests that run beside.
    template <typename Body>
    void Loop(Body body)
    {
        threads_.emplace_back([this, body]() mutable {
            while (!stop_) {
                body();
                std::this_thread::sleep_for(kLoopPause);
            }
        });
    }

    // The module commands leave the link free for a moment after each
    // transaction: the transaction lock is not fair, and a thread that
    // takes it again at once would starve the library's own startup reads.
    void StartCommandLoad()
    {
        Loop([this, n = 0u]() mutable {
            static const Lirex_TofPulsingConfig kLayouts[] = {
                {0, 120, 4, 1, 0, 0}, {0, 90, 2, 3, 0, 0}, {0, 150, 1, 2, 0, 0}};
            Lirex_SetTofPulsingConfig(connection_.load(), &kLayouts[n++ % 3], 0);
            std::this_thread::sleep_for(kCommandGap);
        });
        Loop([this] {
            Lirex_PulsingInfo info{};
            if (Lirex_GetPulsingInfo(&info) == LIREX_RC_SUCCESS && !Consistent(info)) {
                ++torn_layouts_;
            }
        });
        Loop([this] {
            std::vector<float> values(4096);
            uint32_t count = 0;
            Lirex_GetDepthCorrections(values.data(), &count);
            uint32_t scale = 0;
            Lirex_GetDOutBScale(connection_.load(), &scale, 0);
            std::this_thread::sleep_for(kCommandGap);
        });
    }

    // Frame waits: two plane acquisitions and two image pairs.
    void StartFrameWaiters()
    {
        for (int i = 0; i < 2; ++i) {
            Loop([this, buffer = std::vector<uint32_t>(kMaxSamples)]() mutable {
                int32_t acquired = 0;
                Note(Lirex_AcquireTofFrameNoInterleave(1, buffer.data(), &acquired));
            });
            Loop([this, first = std::vector<uint16_t>(krel::toflib::kMaxPixels),
                  second = std::vector<uint16_t>(krel::toflib::kMaxPixels)]() mutable {
                Note(Lirex_TofGetFrame(first.data(), second.data()));
            });
        }
    }

    void Note(LIREX_RC rc)
    {
        // A time-out: no new frame within the frame wait, while the stream
        // is being reconfigured or reopened.
        static const std::set<LIREX_RC> kExpected = {LIREX_RC_SUCCESS, LIREX_RC_STREAM_CONTROL_FAILED,
                                                     LIREX_RC_NO_TOF_PIPELINE, LIREX_RC_NOT_CONNECTED,
                                                     LIREX_RC_TIMEOUT};
        if (kExpected.count(rc) == 0) {
            unexpected_frame_result_ = rc;
        }
        ++frame_calls_;
    }

    lirex::limits::test::ScopedShortLimits limits_;
    char path_[128] = {};
    void* library_ = nullptr;
    std::atomic<void*> connection_{nullptr};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::atomic<int> torn_layouts_{0};
    std::atomic<int> frame_calls_{0};
    std::atomic<LIREX_RC> unexpected_frame_result_{LIREX_RC_SUCCESS};
};

TEST_F(CloseUnderLoad, ReopenEveryFewHundredMillisecondsWhileExportsRun)
{
    const int cycles = StressCycles();
    StartCommandLoad();
    StartFrameWaiters();
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pause_ms(150, 250);
    Clock::duration longest_close{};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        ASSERT_NO_FATAL_FAILURE(Open());
        // Connected every cycle; frames flow every other cycle, so closes
        // meet both waits for a frame and conversions of one.
        EXPECT_EQ(Lirex_EnableFrameCapture(), LIREX_RC_SUCCESS);
        if (cycle % 2 == 1) {
            EXPECT_EQ(Lirex_ConfigStreaming(1), LIREX_RC_SUCCESS);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        longest_close = std::max(longest_close, Close());
    }
    stop_ = true;
    EXPECT_EQ(torn_layouts_.load(), 0);
    EXPECT_EQ(unexpected_frame_result_.load(), LIREX_RC_SUCCESS);
    EXPECT_GT(frame_calls_.load(), 0);
    EXPECT_LT(longest_close, kCloseBound);
    std::printf("%d cycles, %d frame calls, longest close %lld ms\n", cycles, frame_calls_.load(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest_close).count()));
}

// Four threads wait for frames that never come (connected, not streaming)
// under a frame wait far longer than the test, and a fifth for a frame
// object; the close ends every wait.
TEST_F(CloseUnderLoad, CloseEndsEveryFrameWaitAtOnce)
{
    lirex::limits::test::ScopedFrameWait long_wait(60'000);
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(Lirex_EnableFrameCapture(), LIREX_RC_SUCCESS);
    std::atomic<int> started{0};
    std::vector<LIREX_RC> results(5, LIREX_RC_SUCCESS);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < results.size(); ++i) {
        waiters.emplace_back([&, i] {
            ++started;
            if (i == 4) {
                Lirex_Frame* frame = nullptr;
                results[i] = Lirex_AcquireFrame(nullptr, 60'000, &frame);
                Lirex_ReleaseFrame(frame);
            } else if (i % 2 == 0) {
                std::vector<uint32_t> planes(kMaxSamples);
                int32_t acquired = -1;
                results[i] = Lirex_AcquireTofFrameNoInterleave(1, planes.data(), &acquired);
            } else {
                std::vector<uint16_t> first(krel::toflib::kMaxPixels), second(krel::toflib::kMaxPixels);
                results[i] = Lirex_TofGetFrame(first.data(), second.data());
            }
        });
    }
    const auto deadline = Clock::now() + kCloseBound;
    while (started.load() < 5 && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(started.load(), 5);
    const auto start = Clock::now();
    EXPECT_LT(Close(), kCloseBound);
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_LT(Clock::now() - start, kCloseBound);
    for (LIREX_RC rc : results) {
        // Inside the wait when the close came, or arrived after it.
        EXPECT_TRUE(rc == LIREX_RC_NOT_CONNECTED || rc == LIREX_RC_NO_TOF_PIPELINE) << rc;
    }
}

}  // namespace
