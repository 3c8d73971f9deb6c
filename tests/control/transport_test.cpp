// The transport layer without a module: sequence numbers, destinations and
// the absence of a link.

#include <gtest/gtest.h>

#include "module/registry.h"
#include "comm/transport.h"
#include "lirex/lirex.h"
#include "platform/time_limits_test_seam.h"
#include "support/reply_drain.h"

namespace {

// Opens the library for each test but no connection, so a send gets as far as numbering and
// printing its packet and then ends in -10. The tests read the results from the caller's own
// buffer, whose first three bytes KrSendMsg fills in, and from captured stdout.
class Transport : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Lirex_OpenLibrary(&lib_), LIREX_RC_SUCCESS); }
    void TearDown() override { Lirex_CloseLibrary(lib_); }
    lirex::limits::test::ScopedShortLimits limits_;
    lirex::test::ScopedReplyDrain drain_{0};
    void* lib_ = nullptr;
};

TEST_F(Transport, SequenceRunsOneToSixtyThreeThenOne)
{
    // Bytes 0 and 1 receive the identifier and byte 2 the sequence number; the command 0x1C and
    // its data byte stay as given.
    uint8_t payload[5] = {0, 0, 0, 0x1C, 0};
    ::testing::internal::CaptureStdout();
    for (int i = 1; i <= 63; ++i) {
        // Without a link the number still advances and the payload is printed.
        EXPECT_EQ(KrSendMsg(nullptr, 0x1C, payload, sizeof payload, 0), -10);
        ASSERT_EQ(payload[2], i);
    }
    // The 64th send wraps from 63 to 1, so 0 is never used.
    EXPECT_EQ(KrSendMsg(nullptr, 0x1C, payload, sizeof payload, 0), -10);
    EXPECT_EQ(payload[2], 1);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("dest id: 0\npayload:\n29 29 01 1c 00 \n"), std::string::npos);
}

TEST_F(Transport, IdentifierBytesFollowDestinationAndCommand)
{
    uint8_t payload[4] = {0, 0, 0, 0x00};
    ::testing::internal::CaptureStdout();
    KrSendMsg(nullptr, 0x00, payload, sizeof payload, 3);
    EXPECT_EQ(payload[0], 0x09);
    EXPECT_EQ(payload[1], 0x09);
    // Only the command argument changes here, as payload[3] is still 0: the identifier follows the
    // argument, not the payload.
    KrSendMsg(nullptr, 0x02, payload, sizeof payload, 3);
    EXPECT_EQ(payload[0], 0x29);
    KrSendMsg(nullptr, 0x00, payload, sizeof payload, 0);
    EXPECT_EQ(payload[0], 0x29);
    ::testing::internal::GetCapturedStdout();
}

TEST_F(Transport, ADestinationOtherThanZeroOrThreeIsRefusedAtOnce)
{
    uint8_t payload[5] = {0, 0, 0, 0x1C, 0};
    const uint8_t before = transport::DefaultLinks().Sequence();
    ::testing::internal::CaptureStdout();
    // With no link open either, -6 instead of -10 shows that the destination is checked first,
    // before a number is used or anything printed.
    EXPECT_EQ(KrSendMsg(nullptr, 0x1C, payload, sizeof payload, 5), -6);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(transport::DefaultLinks().Sequence(), before);
}

TEST_F(Transport, NothingOpen)
{
    LrcpPacket packet;
    uint8_t buffer[16];
    packet.payload = buffer;
    packet.payloadLen = sizeof buffer;
    EXPECT_EQ(KrRemoveMsg(nullptr, &packet, 1), -10);
    EXPECT_EQ(KrCloseSerialPort(), -10);
    EXPECT_EQ(KrCloseUsbPort(), -10);
    EXPECT_EQ(KrCloseBTHSocket(), -10);
}

}  // namespace
