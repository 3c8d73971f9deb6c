// Module behaviour the virtual module never shows, played on a
// pseudo-terminal: a calibration block larger than any module holds, and
// a close while a command waits for an answer that never comes.

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lirex/lirex.h"
#include "platform/time_limits_test_seam.h"
#include "scripted_module.h"
#include "support/reply_drain.h"

namespace {

using Clock = std::chrono::steady_clock;
using lrcp_wire::Params;

class Scripted : public ::testing::Test {
protected:
    void Open(ScriptedModule& module)
    {
        ::testing::internal::CaptureStdout();
        captured_ = true;
        ASSERT_EQ(Lirex_OpenLibrary(&lib_), LIREX_RC_SUCCESS);
        ASSERT_EQ(Lirex_OpenConnectionRs232(lib_, {module.Path().c_str(), 115200, 0, 1}, &conn_),
                  LIREX_RC_SUCCESS);
    }
    void TearDown() override
    {
        if (lib_ != nullptr) {
            Lirex_CloseLibrary(lib_);
        }
        if (captured_) {
            ::testing::internal::GetCapturedStdout();
        }
    }
    lirex::limits::test::ScopedShortLimits limits_{20, 10};
    lirex::test::ScopedReplyDrain drain_{0};
    bool captured_ = false;
    void* lib_ = nullptr;
    void* conn_ = nullptr;
};

TEST_F(Scripted, ACalibrationBlockLargerThanAnyModuleHoldsIsTheModulesFault)
{
    // Each chunk is answered in full, with a total of 70,000 bytes.
    ScriptedModule module([](const lrcp_wire::WirePacket& command) {
        const uint32_t start = lrcp_wire::get_le(command.data(), 0, 4);
        const uint32_t end = lrcp_wire::get_le(command.data(), 4, 4);
        return std::vector<lrcp_wire::Bytes>{
            ReplyTo(command, Params().u32(70000).raw(lrcp_wire::pattern(end - start)).bytes)};
    });
    Open(module);
    std::vector<uint8_t> data(65536);
    uint32_t size = 1;
    EXPECT_EQ(Lirex_GetCalData(conn_, &size, data.data()), LIREX_RC_FAILURE);
    EXPECT_EQ(size, 0u);
    // The declared total ends the read after its first chunk.
    EXPECT_EQ(module.Commands().size(), 1u);
}

TEST_F(Scripted, ClosingTheConnectionWakesAWaitingCommand)
{
    ScriptedModule module([](const lrcp_wire::WirePacket&) { return std::vector<lrcp_wire::Bytes>{}; });
    Open(module);
    LIREX_RC rc = 0;
    std::thread waiter([&] {
        uint32_t scale = 0;
        rc = Lirex_GetDOutBScale(conn_, &scale, 0);
    });
    // Once the module has the command, the waiter waits for its answer.
    ASSERT_TRUE(module.WaitForCommands(1));
    const auto start = Clock::now();
    EXPECT_EQ(Lirex_CloseConnection(conn_), LIREX_RC_SUCCESS);
    waiter.join();
    EXPECT_EQ(rc, LIREX_RC_NOT_CONNECTED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
