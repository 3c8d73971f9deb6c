/*
 * Drives a CCommHandler through a scripted FakePort: tests push bytes or result codes, the
 * handler's reader thread turns them into packets, and Take pulls those from one of two queues.
 * Kind 0 holds the packets with protocol id 1 or 2, kind 1 those with id 0. Because the reader
 * runs on its own thread, a test either lets RemoveMsg wait for a packet or polls the port's read
 * counter before it looks at a queue. The wait limit is a global setting that single tests
 * lengthen or shorten.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "comm/CCommHandler.h"
#include "fake_port.h"
#include "lrcp_bytes.h"
#include "platform/time_limits_test_seam.h"
#include "toflib/log_capture.h"

using lrcp_test::ModulePacket;
using namespace std::chrono_literals;

namespace {

// Outcome of one Take. The bytes in payload are filled only when rc is 0, and packet.payload is
// null on return, so read the copy and not the packet's pointer.
struct Received {
    int32_t rc = 0;
    LrcpPacket packet{};
    std::vector<uint8_t> payload;
};

// Lends RemoveMsg a local buffer. payloadLen works in both directions: it carries the capacity in
// and the packet's length out, so a one-byte packet taken with the default 64 comes back with
// payloadLen 1 and a one-byte copy.
Received Take(CCommHandler& handler, int32_t kind, uint32_t capacity = 64)
{
    Received r;
    // A capacity of 0 still allocates one byte, so the pointer handed over is not null and only
    // the length is too small.
    std::vector<uint8_t> buffer(capacity == 0 ? 1 : capacity, 0xEE);
    r.packet.payload = buffer.data();
    r.packet.payloadLen = capacity;
    r.rc = handler.RemoveMsg(kind, &r.packet);
    if (r.rc == 0) {
        EXPECT_EQ(r.packet.payload, buffer.data()) << "the caller's buffer stays in the packet";
        r.payload.assign(buffer.begin(), buffer.begin() + r.packet.payloadLen);
    }
    // The buffer dies when this function returns; the pointer would dangle in the returned copy.
    r.packet.payload = nullptr;
    return r;
}

// Polls every 2 ms. The predicate is tested before the deadline, so it runs at least once, and a
// condition that becomes true during the last sleep still counts.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 3s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class HandlerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Packets are pushed before they are taken; a generous wait keeps
        // slow (sanitizer) runs from timing out while nothing is missing.
        lirex::limits::time_limits().queue_wait_ms = 3000;
        auto owned = std::make_unique<FakePort>();
        // The raw pointer has to be taken before the move, which leaves owned empty. The handler
        // owns the port from then on.
        port = owned.get();
        port->destroyedOut = &portDestroyed;
        ASSERT_EQ(handler->OpenWithPort(std::move(owned)), 0);
        ASSERT_TRUE(handler->IsPortOpen());
    }

    // Members are built before SetUp runs, so the 3000 ms set there replaces whatever wait this
    // object put in place.
    lirex::limits::test::ScopedShortLimits limits;
    // Declared before the handler, and so destroyed after it: the port holds this counter's
    // address and may still be alive when the handler goes.
    std::atomic<int> portDestroyed{0};
    std::unique_ptr<CCommHandler> handler = std::make_unique<CCommHandler>();
    // Not owned. It is valid until ClosePort or the handler's destruction deletes the port.
    FakePort* port = nullptr;
};

TEST_F(HandlerTest, QueuesAreSortedByProtocolId)
{
    // The id 0 packet goes in first, so the first Take from queue 0 would return it if the two
    // kinds shared a queue.
    port->PushBytes(ModulePacket(0, {0x00}));
    port->PushBytes(ModulePacket(1, {0x01}));
    port->PushBytes(ModulePacket(2, {0x02, 0x22}, 3));

    Received first = Take(*handler, 0);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.packet.protocolId, 1);
    EXPECT_EQ(first.payload, (std::vector<uint8_t>{0x01}));
    Received second = Take(*handler, 0);
    ASSERT_EQ(second.rc, 0);
    EXPECT_EQ(second.packet.protocolId, 2);
    EXPECT_EQ(second.packet.sourceId, 3);
    EXPECT_EQ(second.packet.destId, 2);
    EXPECT_EQ(second.payload, (std::vector<uint8_t>{0x02, 0x22}));

    Received connectionless = Take(*handler, 1);
    ASSERT_EQ(connectionless.rc, 0);
    EXPECT_EQ(connectionless.packet.protocolId, 0);

    // An empty result costs the whole wait; 20 ms replaces the fixture's three seconds.
    lirex::limits::time_limits().queue_wait_ms = 20;
    EXPECT_EQ(Take(*handler, 0).rc, -4) << "protocol id 0 never reaches the reply queue";
}

TEST_F(HandlerTest, EveryPacketOfOneReadIsQueued)
{
    // The first read carries two whole packets and the first three bytes of a third; the second
    // read brings the rest. The third packet comes out right only if the decoder keeps its state
    // from one read to the next.
    std::vector<uint8_t> read = ModulePacket(1, {0xA1});
    const auto second = ModulePacket(1, {0xA2, 0xA2});
    const auto third = ModulePacket(0, {0xA3});
    read.insert(read.end(), second.begin(), second.end());
    read.insert(read.end(), third.begin(), third.begin() + 3);
    port->PushBytes(read);
    port->PushBytes(std::vector<uint8_t>(third.begin() + 3, third.end()));

    EXPECT_EQ(Take(*handler, 0).payload, (std::vector<uint8_t>{0xA1}));
    EXPECT_EQ(Take(*handler, 0).payload, (std::vector<uint8_t>{0xA2, 0xA2}));
    EXPECT_EQ(Take(*handler, 1).payload, (std::vector<uint8_t>{0xA3}));
}

TEST_F(HandlerTest, EmptyQueueTimesOutAfterTheBoundedWait)
{
    lirex::limits::time_limits().queue_wait_ms = 100;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Take(*handler, 0).rc, -4);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 5 ms for a slightly early wake. The upper one is half of the
    // fixture's 3000 ms, so a handler that ignored the new setting would fail here.
    EXPECT_GE(waited, 95ms);
    EXPECT_LT(waited, 1500ms);
}

TEST_F(HandlerTest, SmallBufferKeepsThePacketQueued)
{
    port->PushBytes(ModulePacket(1, lrcp_test::Pattern(10)));
    EXPECT_EQ(Take(*handler, 0, 4).rc, -6);
    // One byte short is refused like four. The exact fit of 10 then succeeds, which shows that
    // neither refusal consumed or cut the packet.
    EXPECT_EQ(Take(*handler, 0, 9).rc, -6);
    Received r = Take(*handler, 0, 10);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.payload, lrcp_test::Pattern(10));
}

TEST_F(HandlerTest, DiscardOldestDropsTheHeadOnly)
{
    port->PushBytes(ModulePacket(1, lrcp_test::Pattern(500)));
    port->PushBytes(ModulePacket(1, {0x55}));
    // The third read call starts after the first two reads have been handled, so both packets are
    // queued before the discard looks.
    ASSERT_TRUE(WaitFor([&] { return port->readCalls.load() >= 3; }));
    EXPECT_EQ(handler->DiscardOldestMsg(0), 0);
    EXPECT_EQ(Take(*handler, 0).payload, (std::vector<uint8_t>{0x55}));
    // An empty queue gives -4 for either valid kind, while kind 2 names no queue and gives -6.
    EXPECT_EQ(handler->DiscardOldestMsg(0), -4);
    EXPECT_EQ(handler->DiscardOldestMsg(1), -4);
    EXPECT_EQ(handler->DiscardOldestMsg(2), -6);
}

TEST_F(HandlerTest, FailedReadsAreRetriedAndLinkLossEndsTheReader)
{
    // These three results leave the reader running, so the packet behind them still arrives. The
    // -10 further down is the one that ends it and marks the port closed.
    port->PushResult(-4);
    port->PushResult(-1);
    port->PushResult(-11);
    port->PushBytes(ModulePacket(1, {0x77}));
    EXPECT_EQ(Take(*handler, 0).payload, (std::vector<uint8_t>{0x77}));
    EXPECT_TRUE(handler->IsPortOpen());

    port->PushResult(-10);
    ASSERT_TRUE(WaitFor([&] { return !handler->IsPortOpen(); }));
    const int readsAtLoss = port->readCalls.load();

    // The link is marked down, but a send still goes to the port.
    uint8_t payload[] = {0x29, 0x29, 0x01, 0x1C, 0x00};
    LrcpPacket packet{2, 0, 0, 1, sizeof payload, payload};
    EXPECT_EQ(handler->SendMsg(&packet), 0);
    ASSERT_EQ(port->Written().size(), 1u);
    EXPECT_EQ(port->Written()[0], ModulePacket(1, {0x29, 0x29, 0x01, 0x1C, 0x00}, 2, 0));

    port->PushBytes(ModulePacket(1, {0x78}));
    // Gives a reader that was still alive time to fetch the new packet, which would raise the read
    // count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(port->readCalls.load(), readsAtLoss) << "the reader ended at the loss";
}

// A serial read that times out inside a packet drops the bytes it read.
// Whatever the codec held of that packet is dead: the replies behind the
// gap must be found, not swallowed as the rest of its 4008-byte payload.
TEST_F(HandlerTest, AReadFailureInsideAPacketDropsItAndTheNextPacketsAreFound)
{
    std::vector<uint8_t> torn{0xC0, 0x02, 0x00, 0x1F, 0xA8};
    const auto payload = lrcp_test::Pattern(1000);
    torn.insert(torn.end(), payload.begin(), payload.end());
    // The torn packet lacks 3008 of its 4008 bytes. The replies add up to 300 * 14 = 4200 bytes,
    // so a decoder that still waited for the rest would swallow the first 214 whole and part of
    // the next. Fewer replies could all vanish without showing where decoding resumes.
    constexpr int kReplies = 300;
    // The rounds share one handler, so each later round also starts from the state the previous
    // failure left behind.
    for (const int failure : {-4, -1, -11}) {
        port->PushBytes(torn);
        port->PushResult(failure);
        for (int i = 0; i < kReplies; ++i) {
            // The index is split over payload bytes 4 and 5, low byte first, because 300 values do
            // not fit in one: 299 is sent as 0x2B, 0x01.
            const auto reply = ModulePacket(1, {0x29, 0x29, 0x41, 0x00, static_cast<uint8_t>(i),
                                                static_cast<uint8_t>(i >> 8), 0x00, 0x00});
            ASSERT_EQ(reply.size(), 14u);
            port->PushBytes(reply);
        }
        // End marker: its payload is one byte long against eight in the replies, so the loop below
        // can stop without knowing how many replies survived.
        port->PushBytes(ModulePacket(1, {0xEE}));

        std::vector<int> seen;
        for (;;) {
            Received r = Take(*handler, 0);
            // The assertion leaves the test on a time-out; with an EXPECT the loop would go on
            // with an empty payload.
            ASSERT_EQ(r.rc, 0) << "after " << seen.size() << " replies";
            if (r.payload.size() == 1) {
                break;
            }
            // The shift binds tighter than the or: 0x2B | 0x01 << 8 gives 299 again.
            seen.push_back(r.payload[4] | r.payload[5] << 8);
        }
        ASSERT_EQ(seen.size(), static_cast<size_t>(kReplies)) << "read result " << failure;
        for (int i = 0; i < kReplies; ++i) {
            EXPECT_EQ(seen[i], i);
        }
    }
}

// Nothing in the library reads connectionless packets: a module that keeps
// sending them must not grow the queue without end.
TEST_F(HandlerTest, TheConnectionlessQueueKeepsTheNewestAndCountsTheDrops)
{
    lirex::test::LogCapture log;
    constexpr int kCapacity = static_cast<int>(CCommHandler::kConnectionlessCapacity);
    // Forty more than fit, so indexes 0 to 39 are dropped and the oldest packet left is number
    // kSent - kCapacity = 40.
    constexpr int kSent = kCapacity + 40;
    for (int i = 0; i < kSent; ++i) {
        // The index travels in one byte and is compared with the full i below, so kSent must not
        // exceed 256.
        port->PushBytes(ModulePacket(0, {0x1D, 0x1D, 0x00, 0x00, static_cast<uint8_t>(i)}));
    }
    // The reply behind them shows every one has been through the reader.
    port->PushBytes(ModulePacket(1, {0x01}));
    ASSERT_EQ(Take(*handler, 0).rc, 0);
    EXPECT_EQ(handler->ConnectionlessDrops(), 40u);

    for (int i = kSent - kCapacity; i < kSent; ++i) {
        Received r = Take(*handler, 1);
        ASSERT_EQ(r.rc, 0);
        EXPECT_EQ(r.payload[4], i) << "oldest dropped first, order kept";
    }
    lirex::limits::time_limits().queue_wait_ms = 20;
    EXPECT_EQ(Take(*handler, 1).rc, -4);

    const std::string text = log.text();
    const std::string line = "Connectionless queue full";
    const auto first = text.find(line);
    EXPECT_NE(first, std::string::npos);
    // Searching from first + 1 finds a second trace. If the first search found nothing, npos + 1
    // wraps to 0 and the whole text is searched again.
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << "traced once";
}

TEST_F(HandlerTest, SendReportsTheWriteAndMarksALostLink)
{
    uint8_t payload[] = {1, 2, 3};
    LrcpPacket packet{2, 3, 0, 0, sizeof payload, payload};
    port->writeResult = -4;
    EXPECT_EQ(handler->SendMsg(&packet), -4);
    EXPECT_TRUE(handler->IsPortOpen());
    // A write result of -4 is passed on and leaves the link up; -10 is passed on too but also
    // marks it down.
    port->writeResult = -10;
    EXPECT_EQ(handler->SendMsg(&packet), -10);
    EXPECT_FALSE(handler->IsPortOpen());

    LrcpPacket invalid = packet;
    invalid.sourceId = 0;
    EXPECT_EQ(handler->SendMsg(&invalid), -6);
    EXPECT_EQ(handler->SendMsg(nullptr), -6);
    // The two writes are the failed ones above, which the fake port records as well. The packet
    // with source id 0 and the null packet added nothing.
    EXPECT_EQ(port->Written().size(), 2u) << "refused packets are not written";
}

TEST_F(HandlerTest, ClosePortEmptiesBothQueuesAndDeletesThePort)
{
    port->PushBytes(ModulePacket(1, lrcp_test::Pattern(300)));
    port->PushBytes(ModulePacket(0, {0x01}));
    ASSERT_TRUE(WaitFor([&] { return port->readCalls.load() >= 3; }));
    // A result other than 0 shows that ClosePort returns the port's own answer, and that the
    // clean-up below happens in spite of it.
    port->closeResult = -1;

    EXPECT_EQ(handler->ClosePort(), -1) << "the port's close result is passed on";
    // The port is gone from here on, so the fixture's raw pointer must not be used in the rest of
    // the test.
    EXPECT_EQ(portDestroyed.load(), 1);
    EXPECT_FALSE(handler->IsPortOpen());
    EXPECT_EQ(handler->DiscardOldestMsg(0), -4);
    EXPECT_EQ(handler->DiscardOldestMsg(1), -4);
    // After a close the answer is -10 at once, not the -4 of an empty queue.
    EXPECT_EQ(Take(*handler, 0).rc, -10);
    EXPECT_EQ(handler->ClosePort(), -5);

    uint8_t payload[] = {1};
    LrcpPacket packet{2, 0, 0, 1, 1, payload};
    EXPECT_EQ(handler->SendMsg(&packet), -1) << "no port to write to";
}

TEST_F(HandlerTest, ClosePortWakesAWaiterAtOnce)
{
    // Much longer than the 5 s limit below, so a waiter that was not woken cannot pass by timing
    // out.
    lirex::limits::time_limits().queue_wait_ms = 20000;
    auto waiter = std::async(std::launch::async, [&] {
        const auto start = std::chrono::steady_clock::now();
        const int32_t rc = Take(*handler, 0).rc;
        return std::make_pair(rc, std::chrono::steady_clock::now() - start);
    });
    // Gives the waiter time to block. If it starts late the result is still -10, because taking
    // from a closed handler returns the same code.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(handler->ClosePort(), 0);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    const auto [rc, waited] = waiter.get();
    EXPECT_EQ(rc, -10);
    EXPECT_LT(waited, 5s);
}

TEST_F(HandlerTest, AWaiterHoldingTheHandlerSurvivesTheClose)
{
    lirex::limits::time_limits().queue_wait_ms = 20000;
    // The waiter shares ownership, as the transport slots do: the last owner
    // to let go destroys the handler, after the close woke the waiter.
    std::shared_ptr<CCommHandler> shared(handler.release());
    // The capture copies the shared pointer into the task, so the handler outlives shared.reset()
    // below. RemoveMsg can then return through an object that still exists.
    auto waiter = std::async(std::launch::async, [keep = shared] { return Take(*keep, 1).rc; });
    std::this_thread::sleep_for(50ms);
    shared->ClosePort();
    shared.reset();
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), -10);
    EXPECT_EQ(portDestroyed.load(), 1);
}

TEST_F(HandlerTest, AReaderThatIgnoresTheCancelIsStoppedWithinItsBound)
{
    // The first cancel goes unheard and the read sits in the "driver"; the
    // handler's second cancel, after the 500 ms join, gets through.
    port->IgnoreCancels(1, 10s);
    port->PushResult(-99);
    // The reader has to be inside the read before the close is timed; otherwise it might stop
    // without needing the second cancel.
    ASSERT_TRUE(WaitFor([&] { return port->readCalls.load() >= 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handler->ClosePort(), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // Just under the 500 ms join, which shows that the first cancel had no effect. The upper bound
    // is far below the 10 s given to the fake port.
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(portDestroyed.load(), 1);
}

// Uses no fixture, because most of these checks need a handler without a port.
TEST(Handler, ArgumentChecks)
{
    lirex::limits::test::ScopedShortLimits limits;
    CCommHandler handler;
    uint8_t buffer[4];
    LrcpPacket packet{0, 0, 0, 0, sizeof buffer, buffer};
    EXPECT_EQ(handler.RemoveMsg(2, &packet), -6);
    EXPECT_EQ(handler.RemoveMsg(-1, &packet), -6);
    EXPECT_EQ(handler.RemoveMsg(0, nullptr), -6);
    // A length of 4 with no memory behind it is refused as an argument error, before the wait that
    // the valid packet below goes through.
    LrcpPacket noBuffer{0, 0, 0, 0, 4, nullptr};
    EXPECT_EQ(handler.RemoveMsg(0, &noBuffer), -6);
    EXPECT_EQ(handler.OpenPort(nullptr, 115200), -6);
    EXPECT_EQ(handler.OpenPort(static_cast<const char*>(nullptr)), -6);
    EXPECT_EQ(handler.OpenWithPort(nullptr), -6);
    EXPECT_EQ(handler.ClosePort(), -5);
    EXPECT_EQ(handler.RemoveMsg(0, &packet), -4) << "a handler never opened just times out";
    // The failed open leaves the handler closed, so the OpenWithPort below can still succeed.
    EXPECT_EQ(handler.OpenPort("/nonexistent/tty", 115200), -10);
    EXPECT_FALSE(handler.IsPortOpen());

    ASSERT_EQ(handler.OpenWithPort(std::make_unique<FakePort>()), 0);
    EXPECT_EQ(handler.OpenWithPort(std::make_unique<FakePort>()), -9);
    // An open handler refuses with -9 whichever way the second open is made.
    EXPECT_EQ(handler.OpenPort("/dev/null", 115200), -9);
}

}  // namespace
