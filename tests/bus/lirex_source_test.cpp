// The bus's source over the library's frame object, against the virtual
// module: every frame in order with its sequence number and stamps, its
// metric points as the library gives them and its intensity plane, and a
// failure of the library reported as the end of the source.
#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bus/lirex_frame_source.h"
#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"

namespace lirex::bus {
namespace {

using namespace std::chrono_literals;

int64_t realtime_ns()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

class LirexSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        ASSERT_EQ(Lirex_SetReplyDrain(0), 0);
        ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
        ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
        ASSERT_EQ(Lirex_UVC_SetStreamingFormat(0), 0);
        ASSERT_EQ(Lirex_GetPulsingInfo(&layout_), 0);
        pixels_ = size_t{layout_.pulsesEffective} * layout_.linesEffective;
        ASSERT_GT(pixels_, 0u);
    }
    void TearDown() override
    {
        Lirex_TofStopStreaming();
        if (library_ != nullptr) {
            Lirex_CloseLibrary(library_);
        }
        LirexSim_PushFrame(nullptr, 0);
        LirexSim_Uninstall();
    }

    // Range and intensity pairs in output order; every `gap`-th pixel
    // unmeasured (range 0), intensities marked with the frame's tag.
    std::vector<uint16_t> frame(uint16_t tag, size_t gap) const
    {
        std::vector<uint16_t> f(2 * pixels_);
        for (size_t i = 0; i < pixels_; ++i) {
            f[2 * i] = i % gap == 0 ? 0 : static_cast<uint16_t>(300 + (i * 7) % 200);
            f[2 * i + 1] = static_cast<uint16_t>((i * 13 + tag * 1000) % 4000);
        }
        return f;
    }

    void* library_ = nullptr;
    Lirex_PulsingInfo layout_{};
    size_t pixels_ = 0;
};

TEST_F(LirexSource, FramesComeInOrderWithTheLibrarysPointsAndTheirIntensity)
{
    const auto a = frame(1, 11);
    const auto b = frame(2, 13);
    ASSERT_EQ(LirexSim_PushFrame(a.data(), a.size() * 2), 0);
    ASSERT_EQ(LirexSim_PushFrame(b.data(), b.size() * 2), 0);  // repeated from then on
    LirexFrameSource source(nullptr);

    // The scene may still be in the queue: find the first pushed frame.
    std::shared_ptr<BusFrame> first;
    for (int tries = 0; tries < 10; ++tries) {
        ASSERT_EQ(source.next(2000ms, first, {}), FrameSource::Result::Frame) << source.error();
        if (first->intensity[0] == a[1]) {
            break;
        }
    }
    std::shared_ptr<BusFrame> second;
    ASSERT_EQ(source.next(2000ms, second, {}), FrameSource::Result::Frame) << source.error();

    const struct {
        const std::shared_ptr<BusFrame>& got;
        const std::vector<uint16_t>& pushed;
        size_t gap;
    } cases[] = {{first, a, 11}, {second, b, 13}};
    for (const auto& c : cases) {
        const BusFrame& f = *c.got;
        ASSERT_EQ(f.lines, layout_.linesEffective);
        ASSERT_EQ(f.pulses, layout_.pulsesEffective);
        ASSERT_TRUE(f.consistent());
        for (size_t i = 0; i < pixels_; ++i) {
            ASSERT_EQ(f.intensity[i], c.pushed[2 * i + 1]) << i;
            ASSERT_EQ(std::isnan(f.xyzi[4 * i + 2]), i % c.gap == 0) << i;
        }
        EXPECT_LT(std::llabs(f.realtime_ns - realtime_ns()), 60'000'000'000LL);
    }
    EXPECT_GT(second->sequence, first->sequence);
    EXPECT_GT(second->monotonic_ns, first->monotonic_ns);
    EXPECT_GT(second->realtime_ns, first->realtime_ns);

    // The next frame is b again, taken as any application takes it.
    Lirex_Frame* direct = nullptr;
    ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &direct), 0);
    std::vector<float> points(4 * pixels_);
    EXPECT_EQ(Lirex_FrameGetPoints(direct, points.data(), pixels_), 0);
    Lirex_ReleaseFrame(direct);
    EXPECT_EQ(std::memcmp(points.data(), second->xyzi.data(), points.size() * 4), 0);
}

TEST_F(LirexSource, OnlyThePartsWantedAreConvertedAndNoneIsLeftOverFromAnEarlierFrame)
{
    const auto a = frame(1, 11);
    ASSERT_EQ(LirexSim_PushFrame(a.data(), a.size() * 2), 0);
    LirexFrameSource source(nullptr);
    const FrameContents cases[] = {{true, true}, {true, false}, {false, true}, {false, false}, {true, true}};
    for (const FrameContents& wanted : cases) {
        // One frame at a time, so the next reuses its buffers.
        std::shared_ptr<BusFrame> f;
        ASSERT_EQ(source.next(2000ms, f, wanted), FrameSource::Result::Frame) << source.error();
        EXPECT_TRUE(f->well_formed());
        EXPECT_EQ(f->holds_points(), wanted.points);
        EXPECT_EQ(f->xyzi.empty(), !wanted.points);
        EXPECT_EQ(f->holds_images(), wanted.images);
        EXPECT_EQ(f->range.empty() && f->intensity.empty(), !wanted.images);
    }
}

TEST_F(LirexSource, ALibraryClosedUnderItEndsTheSourceWithTheLibrarysResult)
{
    LirexFrameSource source(nullptr);
    std::shared_ptr<BusFrame> f;
    ASSERT_EQ(source.next(2000ms, f, {}), FrameSource::Result::Frame) << source.error();
    ASSERT_EQ(Lirex_CloseLibrary(library_), 0);
    library_ = nullptr;
    EXPECT_EQ(source.next(200ms, f, {}), FrameSource::Result::Ended);
    EXPECT_EQ(source.error(), "acquiring a frame failed: -5");
}

}  // namespace
}  // namespace lirex::bus
