/*
 * Drives CCommHandler through a real serial path: the handler opens the slave of a pseudo-terminal
 * and the test answers as the module on the master. The tests follow a command and its replies,
 * the loss of the line, and refused opens, down to what ClosePort returns in each case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "comm/CCommHandler.h"
#include "comm/lrcp_bytes.h"
#include "pty.h"

using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> Reply(const std::vector<uint8_t>& payload, uint8_t protocolId = 1)
{
    return lrcp_test::ModulePacket(protocolId, payload);
}

// The real waits (5 s serial read, 1 s queue wait) stay in force here: the
// close must not depend on them.
TEST(SerialHandler, CommandAndRepliesOverAPseudoTerminal)
{
    Pty pty;
    auto handler = std::make_unique<CCommHandler>();
    ASSERT_EQ(handler->OpenPort(pty.SlavePath().c_str(), 115200), 0);
    EXPECT_TRUE(handler->IsPortOpen());

    uint8_t payload[] = {0x29, 0x29, 0x01, 0x1C, 0x00};
    LrcpPacket command{2, 0, 0, 1, sizeof payload, payload};
    ASSERT_EQ(handler->SendMsg(&command), 0);
    // The 1 in the high half of 0x10 is the protocol id and 0x05 is the payload length. The last
    // byte makes everything after 0xC0 add up to zero modulo 256: the bytes before it sum to 0x86,
    // and 0x86 + 0x7A = 0x100.
    EXPECT_EQ(pty.Read(11), (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x10, 0x05, 0x29, 0x29, 0x01, 0x1C,
                                                  0x00, 0x7A}));

    // A damaged reply, a connectionless packet and a reply in one burst.
    auto damaged = Reply({0x01});
    // Flipping the last byte spoils the check, so the handler has to drop this packet and still
    // find the next one.
    damaged.back() ^= 0xFF;
    std::vector<uint8_t> burst = damaged;
    for (const auto& p : {Reply({0x0C}, 0), Reply({0x29, 0x29, 0x81})}) {
        burst.insert(burst.end(), p.begin(), p.end());
    }
    pty.Write(burst);

    uint8_t buffer[64];
    LrcpPacket reply{0, 0, 0, 0, sizeof buffer, buffer};
    // The packet with protocol id 0 was sent first, yet this call returns the one with id 1: the
    // two kinds are fetched separately, by the first argument.
    ASSERT_EQ(handler->RemoveMsg(0, &reply), 0);
    EXPECT_EQ(reply.payloadLen, 3u);
    EXPECT_EQ(buffer[2], 0x81);
    // payloadLen is the buffer's capacity going in and the payload's length coming out. It is 3 by
    // now and must be reset.
    reply.payloadLen = sizeof buffer;
    ASSERT_EQ(handler->RemoveMsg(1, &reply), 0);
    EXPECT_EQ(buffer[0], 0x0C);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handler->ClosePort(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 450ms) << "the cancel ends the read";
    EXPECT_FALSE(handler->IsPortOpen());
}

TEST(SerialHandler, ALostLineMarksTheLinkDown)
{
    Pty pty;
    auto handler = std::make_unique<CCommHandler>();
    ASSERT_EQ(handler->OpenPort(pty.SlavePath().c_str(), 9600), 0);
    pty.CloseMaster();
    // The handler notices the hang-up on its own at no fixed moment, so the test polls for up to 3
    // s.
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (handler->IsPortOpen() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(handler->IsPortOpen());
    uint8_t payload[] = {1};
    LrcpPacket command{2, 0, 0, 1, 1, payload};
    EXPECT_EQ(handler->SendMsg(&command), -10);
    EXPECT_EQ(handler->ClosePort(), 0);
}

TEST(SerialHandler, RefusedOpenReturnsThePortsCode)
{
    CCommHandler handler;
    EXPECT_EQ(handler.OpenPort("/dev/does-not-exist", 115200), -10);
    Pty pty;
    EXPECT_EQ(handler.OpenPort(pty.SlavePath().c_str(), 115201), -6);
    EXPECT_EQ(handler.OpenPort("/dev/null", 115200), 4);
    EXPECT_FALSE(handler.IsPortOpen());
    // No open succeeded, so there is nothing to close and the answer is -5; after a lost line,
    // ClosePort still returns 0.
    EXPECT_EQ(handler.ClosePort(), -5);
}

}  // namespace
