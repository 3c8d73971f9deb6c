/*
 * Drives CBTPort through a FakeBtBackend, so that opening, packet framing, time limits,
 * cancelling, closing and listing are checked without a radio. After OpenPort the test plays the
 * module: bytes sent on bt.module come out of ReadPort, and bytes given to WritePort arrive there.
 * The OpenBtPort tests start from an open port under short time limits. The result codes tell a
 * timeout, after which reading may go on, from an ended link, where further calls give -10.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake_bt_backend.h"
#include "platform/time_limits_test_seam.h"
#include "ports/CBTPort.h"
#include "support/blocked_thread.h"

namespace {

using lirex::test::FakeBtBackend;
using Clock = std::chrono::steady_clock;

const wchar_t* const kAddress = L"00:11:22:AA:BB:CC";

TEST(BtPort, OpenConnectsToTheParsedAddress)
{
    FakeBtBackend bt;
    CBTPort port(bt);
    int context = 0;
    ASSERT_EQ(port.OpenPort(kAddress, &context), 0);
    EXPECT_EQ(bt.connectedChannel, 5);
    EXPECT_EQ(bt.connectedAddress.b[5], 0x00);  // most significant byte first in the text
    EXPECT_EQ(bt.connectedAddress.b[0], 0xCC);
    // The search found a channel here, so discoverability is not asked for; the next test takes
    // the other path, where channel 0 leads to the request and then to channel 1.
    EXPECT_FALSE(bt.discoveryAsked);
    // A second open on an open port is refused with its own code, even for the same address.
    EXPECT_EQ(port.OpenPort(kAddress, &context), -9);
}

TEST(BtPort, ChannelOneWhenTheServiceSearchFindsNothing)
{
    FakeBtBackend bt;
    bt.channel = 0;
    bt.discoverable = false;  // asked for discoverability, refused: the open goes on
    CBTPort port(bt);
    ASSERT_EQ(port.OpenPort(kAddress, nullptr), 0);
    EXPECT_TRUE(bt.discoveryAsked);
    EXPECT_EQ(bt.connectedChannel, 1);
}

TEST(BtPort, OpenFailures)
{
    struct Case {
        const char* name;
        const wchar_t* address;
        void (*arrange)(FakeBtBackend&);
        int32_t result;
    };
    const Case cases[] = {
        {"no radio", kAddress, [](FakeBtBackend& b) { b.radio = false; }, 8},
        {"null address", nullptr, [](FakeBtBackend&) {}, -6},
        {"not an address", L"00:11:22:AA:BB", [](FakeBtBackend&) {}, -1},
        {"non-ASCII text", L"00:11:22:AA:BB:C\u00C7", [](FakeBtBackend&) {}, -1},
        {"overlong text", L"00:11:22:AA:BB:CC:DD", [](FakeBtBackend&) {}, -1},
        {"connect refused", kAddress, [](FakeBtBackend& b) { b.connectError = EHOSTDOWN; }, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBtBackend bt;
        c.arrange(bt);
        CBTPort port(bt);
        EXPECT_EQ(port.OpenPort(c.address, nullptr), c.result);
        // A valid pointer and length, so that -10 can only come from the port not being open and
        // not from the argument check, which gives -6.
        uint8_t byte = 0;
        EXPECT_EQ(port.WritePort(&byte, 1), -10);  // no socket left behind
    }
}

// Member order matters: the short limits are in force before the port exists, and the port, built
// on bt, is destroyed before it.
class OpenBtPort : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(port.OpenPort(kAddress, nullptr), 0); }
    void send_from_module(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(::send(bt.module.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    }
    int32_t read() { return port.ReadPort(buffer.data(), &length, &size); }

    lirex::limits::test::ScopedShortLimits limits;  // Bluetooth 150 ms
    FakeBtBackend bt;
    CBTPort port{bt};
    // Parentheses make a vector of that many bytes, where braces would make a list. The size
    // equals 6 + 0xFFFFF + 1: six header bytes, the largest 20-bit length and one closing byte.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1048582);
    int32_t length = -1;
    uint32_t size = 1048582;
};

// The low half of byte3 and all of byte4 hold the payload length; rest counts everything after the
// first five bytes. For 0x11, 0x00 the length is 0x100, so rest is 256 + 1 and the packet has 262
// bytes.
std::vector<uint8_t> packet(uint8_t byte3, uint8_t byte4, size_t rest)
{
    std::vector<uint8_t> p = {0xC0, 0x02, 0x00, byte3, byte4};
    p.resize(5 + rest, 0x55);
    return p;
}

TEST_F(OpenBtPort, OnePacketPerReadFramedByItsHeader)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t length;
    };
    std::vector<uint8_t> longHeader = packet(0x21, 0x00, 1 + 256 + 1);
    // The filler 0x55 would otherwise be taken as length bits 12-19.
    longHeader[5] = 0x00;
    std::vector<uint8_t> longHeader2 = packet(0x20, 0x05, 1 + 4096 + 5 + 1);
    // Gives 0x01005, which is 4101 payload bytes, and 4108 with the header and closing byte.
    longHeader2[5] = 0x01;  // length bits 12-19
    const Case cases[] = {
        {"length 0x100", packet(0x11, 0x00, 257), 262},
        {"no payload", packet(0x10, 0x00, 1), 6},
        {"protocol 2, sixth header byte", longHeader, 263},
        {"protocol 2 beyond 4095 bytes", longHeader2, 6 + 4101 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two packets are sent back to back, so a read that takes bytes past its own packet spoils
        // the second one.
        std::vector<uint8_t> twice = c.bytes;
        twice.insert(twice.end(), c.bytes.begin(), c.bytes.end());
        send_from_module(twice);
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(read(), 0);
            ASSERT_EQ(length, c.length);
            EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), buffer.begin()));
        }
    }
}

TEST_F(OpenBtPort, PacketArrivingInPiecesIsJoined)
{
    const auto p = packet(0x10, 0x03, 4);
    auto reader = std::async(std::launch::async, [&] { return read(); });
    // Nine pieces 2 ms apart stay well within the 150 ms limit.
    for (uint8_t b : p) {
        send_from_module({b});
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Wait for the reader before looking at length, which its thread writes.
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(length, 9);
}

TEST_F(OpenBtPort, PacketLargerThanTheBufferIsRefused)
{
    // Length 0xFFF makes a packet of 5 + 4095 + 1 = 4101 bytes, against the 100 that ReadPort is
    // told it may fill.
    send_from_module(packet(0x1F, 0xFF, 4096));
    size = 100;
    EXPECT_EQ(read(), -11);
}

TEST_F(OpenBtPort, SilentModuleTimesOutAndTheReaderMayReadAgain)
{
    const auto start = Clock::now();
    EXPECT_EQ(read(), -1);
    // The 10 ms of slack allow for a wait that ends slightly early.
    EXPECT_GE(Clock::now() - start,
              std::chrono::milliseconds(lirex::limits::time_limits().bluetooth_ms - 10));
    send_from_module(packet(0x10, 0x00, 1));
    EXPECT_EQ(read(), 0);
}

TEST_F(OpenBtPort, ModuleClosingTheConnectionEndsTheLink)
{
    bt.module.reset();
    EXPECT_EQ(read(), -10);
}

TEST_F(OpenBtPort, ResetConnectionEndsTheLink)
{
    // The module leaves with our bytes unread: the stream is reset.
    const uint8_t byte = 0x01;
    ASSERT_EQ(port.WritePort(&byte, 1), 0);
    bt.module.reset();
    EXPECT_EQ(read(), -10);
    EXPECT_EQ(port.WritePort(&byte, 1), -10);
}

TEST_F(OpenBtPort, CancelEndsABlockedReadAtOnce)
{
    // Far above the 15 s checked below, so a read that merely timed out cannot pass for a
    // cancelled one.
    lirex::limits::time_limits().bluetooth_ms = 20000;
    std::atomic<pid_t> reader_tid{0};
    auto reader = std::async(std::launch::async, [&] {
        reader_tid = lirex::test::current_thread_id();
        return read();
    });
    // Cancelling before the read blocks would prove nothing, since a read begun after CancelRead
    // fails with -10 as well.
    ASSERT_TRUE(lirex::test::thread_blocks_soon(reader_tid));
    const auto start = Clock::now();
    port.CancelRead();
    EXPECT_EQ(reader.get(), -10);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << "long before the read's own 20 s";
    EXPECT_EQ(read(), -10);  // and every read after it
}

TEST_F(OpenBtPort, Writes)
{
    const uint8_t data[] = {0xC0, 0x00, 0x02, 0x10, 0x00, 0xEE};
    EXPECT_EQ(port.WritePort(data, 0), -6);
    EXPECT_EQ(port.WritePort(nullptr, 1), -6);
    ASSERT_EQ(port.WritePort(data, sizeof data), 0);
    uint8_t got[sizeof data] = {};
    // Receives exactly the six bytes, which also shows that the refused writes sent nothing ahead
    // of them.
    ASSERT_EQ(::recv(bt.module.get(), got, sizeof got, MSG_WAITALL), static_cast<ssize_t>(sizeof got));
    EXPECT_TRUE(std::equal(std::begin(data), std::end(data), got));
}

TEST_F(OpenBtPort, WriteThatCannotLeaveInTimeGivesTimeout)
{
    std::vector<uint8_t> big(8 * 1024 * 1024, 0xAB);  // more than the socket buffers hold
    const auto start = Clock::now();
    // The module never reads, so the write stalls once the buffers are full; its timeout is -4,
    // while a read's is -1.
    EXPECT_EQ(port.WritePort(big.data(), static_cast<uint32_t>(big.size())), -4);
    EXPECT_GE(Clock::now() - start,
              std::chrono::milliseconds(lirex::limits::time_limits().bluetooth_ms - 10));
}

TEST_F(OpenBtPort, CloseEndsIo)
{
    EXPECT_EQ(port.ClosePort(), 0);
    EXPECT_EQ(read(), -10);
    const uint8_t byte = 1;
    EXPECT_EQ(port.WritePort(&byte, 1), -10);
}

TEST(BtPort, ListingStopsAtMaxCount)
{
    FakeBtBackend bt;
    for (uint8_t i = 0; i < 5; ++i) {
        lirex::platform::BtPeer peer;
        peer.address.b[0] = i;
        peer.address.b[5] = 0xA0;
        peer.name = "module " + std::to_string(i);
        bt.peers.push_back(peer);
    }
    CBTPort port(bt);
    BtDeviceRecord records[2] = {};
    int32_t found = 0;
    ASSERT_EQ(port.EnumerateDevices(2, &found, records), 0);
    EXPECT_EQ(found, 2);
    // The text starts with b[5] and ends with b[0], in lower case and with a line end that belongs
    // to the field.
    EXPECT_STREQ(records[1].address, "a0:00:00:00:00:01\r\n");
    EXPECT_STREQ(records[1].name, "module 1");

    bt.radio = false;
    EXPECT_EQ(port.EnumerateDevices(2, &found, records), 8);
}

}  // namespace
