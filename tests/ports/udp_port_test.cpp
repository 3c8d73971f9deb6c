/*
 * Drives CUdpPort, first alone and then beneath CCommHandler, against a LoopbackModule that plays
 * the far end of the link. The fixture opens the port and sends one byte before each of its tests,
 * because the module can answer only once it has seen where a datagram came from. Results are
 * checked as return codes: 0 for success, -6 for a null argument, -9 for opening an open port, and
 * -10 for a link that has ended, was cancelled or was never opened.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "comm/CCommHandler.h"
#include "loopback_module.h"
#include "platform/time_limits_test_seam.h"
#include "ports/CUdpPort.h"
#include "support/blocked_thread.h"

using namespace std::chrono_literals;

namespace {

// Offers the port room for a full datagram, then trims the vector to the reported length so that
// tests can compare it whole. After a failed read the vector is emptied without looking at the
// length, which may still be -1 and would turn into a huge size_t.
int32_t Read(CUdpPort& port, std::vector<uint8_t>& out)
{
    out.assign(CUdpPort::kDatagramLimit, 0);
    int32_t length = -1;
    const uint32_t size = static_cast<uint32_t>(out.size());
    const int32_t rc = port.ReadPort(out.data(), &length, &size);
    out.resize(rc == 0 ? static_cast<size_t>(length) : 0);
    return rc;
}

class UdpPortTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(port.OpenPort(module.Address()), 0);
        // The module learns the host's address from its first datagram.
        const uint8_t hello = 0x01;
        ASSERT_EQ(port.WritePort(&hello, 1), 0);
        ASSERT_EQ(module.Receive(), std::vector<uint8_t>{0x01});
    }

    // Members are destroyed in reverse order, so the port goes first, while the module it talks to
    // still exists.
    LoopbackModule module;
    CUdpPort port;
};

TEST_F(UdpPortTest, OneDatagramPerReadAndAnEmptyOneEndsTheLink)
{
    std::vector<uint8_t> got;
    module.Send({0xC0, 0x02, 0x00});
    module.Send({0x10, 0x00, 0xEE});
    ASSERT_EQ(Read(port, got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0xC0, 0x02, 0x00}));
    ASSERT_EQ(Read(port, got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x10, 0x00, 0xEE}));

    module.Send({});
    EXPECT_EQ(Read(port, got), -10);
}

TEST_F(UdpPortTest, ALongWriteIsSplitAtTheDatagramLimit)
{
    // Three times the limit is an exact fit, the case where an off-by-one in the split would show
    // as a short or an additional datagram.
    std::vector<uint8_t> data(3 * CUdpPort::kDatagramLimit);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i % 251);
    }
    ASSERT_EQ(port.WritePort(data.data(), static_cast<uint32_t>(data.size())), 0);
    std::vector<uint8_t> joined;
    for (int i = 0; i < 3; ++i) {
        const auto datagram = module.Receive();
        EXPECT_EQ(datagram.size(), CUdpPort::kDatagramLimit);
        joined.insert(joined.end(), datagram.begin(), datagram.end());
    }
    EXPECT_EQ(joined, data);

    const uint8_t tail[2] = {1, 2};
    ASSERT_EQ(port.WritePort(tail, 2), 0);
    EXPECT_EQ(module.Receive().size(), 2u) << "no fourth datagram came before it";
}

TEST_F(UdpPortTest, CancelReadEndsABlockedReceiveAtOnce)
{
    // The receive's own time-out ends it with -1; the cancel with -10.
    std::atomic<pid_t> reader_tid{0};
    auto reader = std::async(std::launch::async, [&] {
        reader_tid = lirex::test::current_thread_id();
        std::vector<uint8_t> got;
        return Read(port, got);
    });
    // The cancel must meet a receive that is already waiting. Without this wait it could run
    // before the reader thread reaches ReadPort, and the test would then cover only the later,
    // already cancelled read.
    ASSERT_TRUE(lirex::test::thread_blocks_soon(reader_tid));
    port.CancelRead();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), -10);
    // A cancel lasts: a read begun after it also returns -10 instead of waiting for a datagram.
    std::vector<uint8_t> got;
    EXPECT_EQ(Read(port, got), -10);
    EXPECT_EQ(port.ClosePort(), 0);
    EXPECT_EQ(port.ClosePort(), 0) << "closing a closed port is no error";
}

TEST_F(UdpPortTest, ArgumentChecks)
{
    EXPECT_EQ(port.OpenPort(module.Address()), -9);
    EXPECT_EQ(port.WritePort(nullptr, 4), -6);
    const uint8_t byte = 0;
    EXPECT_EQ(port.WritePort(&byte, 0), 0);
    std::vector<uint8_t> buffer(8);
    int32_t length = 0;
    const uint32_t size = 8;
    EXPECT_EQ(port.ReadPort(nullptr, &length, &size), -6);
    EXPECT_EQ(port.ReadPort(buffer.data(), nullptr, &size), -6);
    EXPECT_EQ(port.ReadPort(buffer.data(), &length, nullptr), -6);

    CUdpPort unopened;
    EXPECT_EQ(unopened.OpenPort(nullptr), -6);
    EXPECT_EQ(unopened.ReadPort(buffer.data(), &length, &size), -10);
    EXPECT_EQ(unopened.WritePort(&byte, 1), -10);
}

TEST(UdpHandler, PacketsTravelBothWaysThroughTheHandler)
{
    lirex::limits::test::ScopedShortLimits limits;
    lirex::limits::time_limits().queue_wait_ms = 3000;
    LoopbackModule module;
    auto handler = std::make_unique<CCommHandler>();
    ASSERT_EQ(handler->OpenPort(module.Address()), 0);

    uint8_t payload[] = {0x29, 0x29, 0x01, 0x1C, 0x00};
    LrcpPacket command{2, 0, 0, 1, sizeof payload, payload};
    ASSERT_EQ(handler->SendMsg(&command), 0);
    // The last byte brings the sum of everything after 0xC0 to zero modulo 256: 0x00 + 0x02 + 0x10
    // + 0x05 + 0x29 + 0x29 + 0x01 + 0x1C + 0x00 is 0x86, and 0x100 - 0x86 is 0x7A.
    EXPECT_EQ(module.Receive(), (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x10, 0x05, 0x29, 0x29, 0x01,
                                                      0x1C, 0x00, 0x7A}));

    // A reply split over two datagrams.
    module.Send({0xC0, 0x02, 0x00, 0x10, 0x02});
    module.Send({0xAB, 0xCD, static_cast<uint8_t>(0x100 - ((0x02 + 0x10 + 0x02 + 0xAB + 0xCD) & 0xFF))});
    uint8_t buffer[16];
    LrcpPacket reply{0, 0, 0, 0, sizeof buffer, buffer};
    ASSERT_EQ(handler->RemoveMsg(0, &reply), 0);
    EXPECT_EQ(reply.payloadLen, 2u);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[1], 0xCD);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(handler->ClosePort(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms) << "the shutdown ends the receive";
}

}  // namespace
