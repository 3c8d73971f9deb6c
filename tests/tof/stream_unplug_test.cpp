// The video bridge unplugged during a stream, through the exports: the
// frame waits end at once with "not connected", and the stream starts
// again once the bridge is back.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "support/reply_drain.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StreamUnplug : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
    }
    void TearDown() override
    {
        LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0);
        if (library_ != nullptr) {
            EXPECT_EQ(Lirex_CloseLibrary(library_), 0);
        }
        LirexSim_Uninstall();
    }

    static LIREX_RC acquire(uint32_t timeout_ms)
    {
        Lirex_Frame* frame = nullptr;
        const LIREX_RC rc = Lirex_AcquireFrame(nullptr, timeout_ms, &frame);
        Lirex_ReleaseFrame(frame);
        return rc;
    }

    // Unplugs the bridge and takes frames until the wait reports it: the
    // frames queued before still come, then "not connected", long before
    // the wait's own limit.
    static void unplug_and_see_the_stream_end()
    {
        ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_VIDEO_BRIDGE, 1), 0);
        const auto begin = Clock::now();
        LIREX_RC rc = LIREX_RC_SUCCESS;
        for (int i = 0; i < 50 && rc == LIREX_RC_SUCCESS; ++i) {
            rc = acquire(5000);
        }
        EXPECT_EQ(rc, LIREX_RC_NOT_INITIALIZED);
        EXPECT_LT(Clock::now() - begin, 2s);
    }

    lirex::test::ScopedReplyDrain drain_{0};
    void* library_ = nullptr;
};

TEST_F(StreamUnplug, WaitsEndWithNotConnectedAndTheStreamStartsAgainOnceTheBridgeIsBack)
{
    ASSERT_EQ(Lirex_TofStartStreaming(20), 0);
    ASSERT_EQ(acquire(2000), 0);
    Lirex_PulsingInfo layout{};
    ASSERT_EQ(Lirex_GetPulsingInfo(&layout), 0);
    std::vector<uint16_t> first(size_t{layout.pulsesEffective} * layout.linesEffective), second(first.size());

    unplug_and_see_the_stream_end();
    // The converting exports neither wait out their second nor convert the
    // last frame again: each gives its own "not connected".
    const auto begin = Clock::now();
    EXPECT_EQ(Lirex_TofGetFrame(first.data(), second.data()), LIREX_RC_NOT_CONNECTED);
    std::vector<uint32_t> planes(layout.samples);
    int32_t acquired = -1;
    EXPECT_EQ(Lirex_AcquireTofFrameRaw(1, planes.data(), &acquired), LIREX_RC_NOT_INITIALIZED);
    EXPECT_LT(Clock::now() - begin, 500ms);
    int32_t count = -1;
    EXPECT_EQ(Lirex_GetTofFrameCount(nullptr, &count), LIREX_RC_NOT_INITIALIZED);

    // Stopping releases the dead stream; while the bridge is away a start
    // cannot connect.
    EXPECT_EQ(Lirex_TofStopStreaming(), 0);
    EXPECT_EQ(Lirex_TofStartStreaming(20), LIREX_RC_STREAM_CREATE_FAILED);

    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_VIDEO_BRIDGE, 0), 0);
    ASSERT_EQ(Lirex_TofStartStreaming(20), 0);
    EXPECT_EQ(acquire(2000), 0);
    EXPECT_EQ(Lirex_TofGetFrame(first.data(), second.data()), 0);

    // The other way in: connect and select a format, without a stop first.
    unplug_and_see_the_stream_end();
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_VIDEO_BRIDGE, 0), 0);
    ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
    ASSERT_EQ(Lirex_UVC_SetStreamingFormat(0), 0);
    EXPECT_EQ(acquire(2000), 0);
    EXPECT_EQ(Lirex_TofStopStreaming(), 0);
}

}  // namespace
