// Module behaviour the virtual module never shows, played on a
// pseudo-terminal: a calibration block larger than any module holds, a
// close while a command waits for an answer that never comes, noise and
// late or short replies around a command's own reply.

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
        if (!captured_) {
            ::testing::internal::CaptureStdout();
            captured_ = true;
        }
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

// A reply of `data` behind status 0, flags and sequence as given.
lrcp_wire::Bytes Reply(uint8_t sequence, const lrcp_wire::Bytes& data, uint8_t flags = 1)
{
    return lrcp_wire::module_packet(1, lrcp_wire::reply_payload(sequence, data, 0, flags));
}

lrcp_wire::Bytes Joined(lrcp_wire::Bytes front, const lrcp_wire::Bytes& back)
{
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

TEST_F(Scripted, BytesBeforeAReplyDoNotCostTheReply)
{
    struct Case {
        const char* name;
        lrcp_wire::Bytes noise;
    };
    // A header whose length runs into the reply, cut short after three
    // payload bytes.
    const lrcp_wire::Bytes truncated{0xC0, 0x02, 0x00, 0x10, 0x08, 0x29, 0x29, 0x05};
    const Case cases[] = {
        {"three bytes", {0x00, 0x13, 0x37}},
        {"a lone marker", {0xC0}},
        {"a truncated packet", truncated},
        {"one byte", {0x7F}},
    };
    for (const Case& c : cases) {
        ScriptedModule module([&](const lrcp_wire::WirePacket& command) {
            // Noise and reply in one write, as one read on the host.
            return std::vector<lrcp_wire::Bytes>{
                Joined(c.noise, Reply(command.sequence(), Params().u32(1234).bytes))};
        });
        Open(module);
        uint32_t scale = 0;
        EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS) << c.name;
        EXPECT_EQ(scale, 1234u) << c.name;
        Lirex_CloseLibrary(lib_);
        lib_ = nullptr;
    }
}

TEST_F(Scripted, AReplyToAnEarlierCommandIsDroppedAndTheWaitGoesOn)
{
    struct Case {
        const char* name;
        uint8_t staleFlags;
        bool ownReply;
        LIREX_RC expected;
    };
    const Case cases[] = {
        {"late acknowledgement, then the reply", 1, true, LIREX_RC_SUCCESS},
        {"late NACK, then the reply", 2, true, LIREX_RC_SUCCESS},
        // Only the late one comes: the command's own wait runs out.
        {"late acknowledgement alone", 1, false, LIREX_RC_TIMEOUT},
    };
    for (const Case& c : cases) {
        ScriptedModule module([&](const lrcp_wire::WirePacket& command) {
            const uint8_t earlier = command.sequence() == 1 ? 63 : command.sequence() - 1;
            std::vector<lrcp_wire::Bytes> out{Reply(earlier, Params().u32(1).bytes, c.staleFlags)};
            if (c.ownReply) {
                out.push_back(Reply(command.sequence(), Params().u32(2048).bytes));
            }
            return out;
        });
        Open(module);
        uint32_t scale = 7;
        EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), c.expected) << c.name;
        EXPECT_EQ(scale, c.ownReply ? 2048u : 7u) << c.name;
        Lirex_CloseLibrary(lib_);
        lib_ = nullptr;
    }
}

TEST_F(Scripted, AReplyShorterThanTheCommandsAnswerFailsAndFillsNothing)
{
    struct Case {
        const char* name;
        lrcp_wire::Bytes payload;  // behind the identifier and sequence bytes
    };
    const Case cases[] = {
        {"no status byte", {}},
        {"status, no data", {0x00}},
        {"two of four data bytes", {0x00, 0x01, 0x02}},
    };
    for (const Case& c : cases) {
        ScriptedModule module([&](const lrcp_wire::WirePacket& command) {
            lrcp_wire::Bytes payload{0x29, 0x29, static_cast<uint8_t>(0x40 | command.sequence())};
            payload.insert(payload.end(), c.payload.begin(), c.payload.end());
            return std::vector<lrcp_wire::Bytes>{lrcp_wire::module_packet(1, payload)};
        });
        Open(module);
        uint32_t scale = 77;
        EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_FAILURE) << c.name;
        EXPECT_EQ(scale, 77u) << c.name;
        Lirex_CloseLibrary(lib_);
        lib_ = nullptr;
    }

    // A calibration chunk with half its bytes: neither total nor data.
    ScriptedModule module([](const lrcp_wire::WirePacket& command) {
        return std::vector<lrcp_wire::Bytes>{
            Reply(command.sequence(), Params().u32(100).raw(lrcp_wire::pattern(50)).bytes)};
    });
    Open(module);
    std::vector<uint8_t> data(100, 0xEE);
    uint32_t total = 5;
    EXPECT_EQ(Lirex_GetCalDataInternal(conn_, 0, 100, &total, data.data()), LIREX_RC_FAILURE);
    EXPECT_EQ(total, 5u);
    EXPECT_EQ(data, std::vector<uint8_t>(100, 0xEE));
}

}  // namespace
