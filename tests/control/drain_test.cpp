// The reply drain before every command: its setting, the full wait after a
// transaction that lost its reply, and the specified second against the
// virtual module's serial face.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "support/reply_drain.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(ReplyDrainSetting, ReadsBackAndRefusesWhatItCannotBe)
{
    // Neither needs an open library.
    lirex::test::ScopedReplyDrain restore(1000);
    uint32_t ms = 7;
    ASSERT_EQ(Lirex_GetReplyDrain(&ms), LIREX_RC_SUCCESS);
    EXPECT_EQ(ms, 1000u) << "the specified drain is the default";
    EXPECT_EQ(Lirex_SetReplyDrain(0), LIREX_RC_SUCCESS);
    ASSERT_EQ(Lirex_GetReplyDrain(&ms), LIREX_RC_SUCCESS);
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(Lirex_SetReplyDrain(250), LIREX_RC_SUCCESS);
    EXPECT_EQ(Lirex_SetReplyDrain(1001), LIREX_RC_INVALID_ARG);
    ASSERT_EQ(Lirex_GetReplyDrain(&ms), LIREX_RC_SUCCESS);
    EXPECT_EQ(ms, 250u) << "a refused value leaves the setting";
    EXPECT_EQ(Lirex_GetReplyDrain(nullptr), LIREX_RC_INVALID_ARG);
}

TEST(ReplyDrainSetting, TheLibraryOpenReadsWithTheDrainSetBeforeIt)
{
    // With the library's own waits, the open's startup reads (calibration
    // chunks, pulsing configuration, data format) would each drain a second.
    lirex::test::ScopedReplyDrain drain(0);
    ASSERT_EQ(LirexSim_Install(), 0);
    ASSERT_EQ(LirexSim_Reset(), 0);
    const Lirex_TofPulsingConfig config{0, 100, 2, 1, 0, 0};
    ASSERT_EQ(LirexSim_SetTofPulsingConfig(&config), 0);
    ::testing::internal::CaptureStdout();
    void* lib = nullptr;
    const auto start = Clock::now();
    ASSERT_EQ(Lirex_OpenLibrary(&lib), LIREX_RC_SUCCESS);
    const auto took = Clock::now() - start;
    Lirex_PulsingInfo layout{};
    const LIREX_RC rc = Lirex_GetPulsingInfo(&layout);
    Lirex_CloseLibrary(lib);
    ::testing::internal::GetCapturedStdout();
    LirexSim_Uninstall();
    EXPECT_LT(took, milliseconds(1000));
    // The reads did happen: the layout is the module's.
    EXPECT_EQ(rc, LIREX_RC_SUCCESS);
    EXPECT_EQ(layout.pulses, 100u);
    EXPECT_EQ(layout.interleave, 2u);
}

// The virtual module on its serial face with one serial connection. The
// queue wait is kept long enough (kWait) that a drain which waits is told
// apart from one that does not by a wide margin either way.
class Drain : public ::testing::Test {
protected:
    static constexpr milliseconds kWait{250};

    void SetUp() override
    {
        auto& limits = lirex::limits::time_limits();
        limits.queue_wait_ms = static_cast<int>(kWait.count());
        limits.reply_attempts = 2;
        ASSERT_EQ(LirexSim_Reset(), 0);
        char path[128] = {};
        ASSERT_EQ(LirexSim_OpenSerial(path, sizeof path), 0);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(Lirex_OpenLibrary(&lib_), LIREX_RC_SUCCESS);
        ASSERT_EQ(Lirex_OpenConnectionRs232(lib_, {path, 115200, 0, 1}, &conn_), LIREX_RC_SUCCESS);
    }
    void TearDown() override
    {
        if (lib_ != nullptr) {
            Lirex_CloseLibrary(lib_);
        }
        ::testing::internal::GetCapturedStdout();
        LirexSim_CloseSerial();
        LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0);
        lirex::limits::time_limits().restore_defaults();
    }

    // One healthy command; how long it took.
    milliseconds HealthyCommand(const char* what)
    {
        const auto start = Clock::now();
        uint32_t scale = 0;
        EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS) << what;
        EXPECT_EQ(scale, 4096u) << what;
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    }

    lirex::test::ScopedReplyDrain drain_{0};
    void* lib_ = nullptr;
    void* conn_ = nullptr;
};

TEST_F(Drain, TheSettingIsHowLongTheDrainWaits)
{
    EXPECT_LT(HealthyCommand("drain 0"), kWait);
    ASSERT_EQ(Lirex_SetReplyDrain(1000), LIREX_RC_SUCCESS);
    // Never longer than one queue wait.
    EXPECT_GE(HealthyCommand("drain 1000"), kWait);
}

TEST_F(Drain, AfterACommandLostItsReplyTheNextDrainWaitsInFull)
{
    struct Case {
        const char* ending;
        int fault;
        int value;
        LIREX_RC rc;
    };
    const Case cases[] = {
        {"time-out", LIREX_SIM_FAULT_SILENCE, 1, LIREX_RC_TIMEOUT},
        {"only a reply to an earlier command", LIREX_SIM_FAULT_WRONG_SEQUENCE, 1, LIREX_RC_TIMEOUT},
        {"unequal identifier bytes", LIREX_SIM_FAULT_UNEQUAL_ID, 1, LIREX_RC_FAILURE},
        {"reply too large", LIREX_SIM_FAULT_OVERSIZED_REPLY, 5000, LIREX_RC_INVALID_ARG},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(LirexSim_SetFault(c.fault, c.value), 0);
        uint32_t scale = 0;
        EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), c.rc) << c.ending;
        LirexSim_SetFault(c.fault, 0);
        EXPECT_GE(HealthyCommand(c.ending), kWait) << c.ending;
        // The full wait is owed once: the next drain is the short one again.
        EXPECT_LT(HealthyCommand(c.ending), kWait) << c.ending;
    }
}

TEST_F(Drain, ALateReplyIsNotTakenForTheNextCommandsAnswer)
{
    // The first command gives up after two waits (500 ms); its reply comes
    // at 620 ms, inside the full drain before the second command, whose own
    // reply is held back until after it: without the full wait the second
    // command would take the first one's reply.
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LATE_REPLY_MS, 620), 0);
    uint32_t scale = 0;
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_TIMEOUT);
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_DELAY_MS, 200), 0);
    uint32_t state = 9;
    EXPECT_EQ(Lirex_GetSensingState(conn_, &state, 0), LIREX_RC_SUCCESS);
    EXPECT_EQ(state, 0u);
}

TEST_F(Drain, TheSpecifiedSecondDiscardsAReplySixHundredMillisecondsLate)
{
    // The library's own waits: one second per queue wait, one wait for the
    // reply, the drain at the specified second.
    lirex::limits::time_limits().queue_wait_ms = 1000;
    lirex::limits::time_limits().reply_attempts = 1;
    ASSERT_EQ(Lirex_SetReplyDrain(1000), LIREX_RC_SUCCESS);
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LATE_REPLY_MS, 1600), 0);
    uint32_t scale = 0;
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_TIMEOUT);
    // The reply to the command that gave up arrives 600 ms into the next
    // drain, is discarded, and the drain waits its second once more.
    const auto start = Clock::now();
    uint32_t state = 9;
    EXPECT_EQ(Lirex_GetSensingState(conn_, &state, 0), LIREX_RC_SUCCESS);
    EXPECT_EQ(state, 0u);
    EXPECT_GE(Clock::now() - start, milliseconds(1500));
}

}  // namespace
