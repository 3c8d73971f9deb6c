/*
 * Feeds the parser random or junk-filled byte streams in pieces and checks that its results stay
 * in range, that its payload requests stay within the length limit, and that real packets are
 * still found. The nothrow new[] below records sizes in g_largestArray while g_watch is on, so a
 * test switches the watch on around the parsing and reads the maximum afterwards. A completed
 * packet leaves its payload to the test, which frees it with delete[].
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "comm/CLrcpMsgHandler.h"
#include "lrcp_bytes.h"

// The parser allocates payloads with nothrow new[]. This binary routes the
// array operators through malloc to record the largest request, so the test
// can tell what a damaged length field made the parser allocate.
namespace {
// Largest size requested while g_watch was on; it only grows until a test sets it back to 0.
std::atomic<size_t> g_largestArray{0};
std::atomic<bool> g_watch{false};
}  // namespace

// Returns null when malloc fails, as nothrow callers expect. Size 0 is recorded as 0 but requests
// 1 byte, because malloc(0) may return null and look like a failure.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (g_watch.load()) {
        size_t seen = g_largestArray.load();
        // A failed exchange reloads seen, so the loop ends once this size is stored or one at
        // least as large is found.
        while (size > seen && !g_largestArray.compare_exchange_weak(seen, size)) {
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size)
{
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Has to stay free(), the partner of the malloc() in both forms of new[].
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using lrcp_test::ModulePacket;

TEST(LrcpNoise, RandomBytesNeverBreakTheParserAndValidPacketsSurvive)
{
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> pieceLen(1, 300);

    // One codec serves all rounds, so a packet left half read by one round continues in the next.
    CLrcpMsgHandler codec;
    g_watch = true;
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> stream;
        // Noise biased toward markers and plausible header bytes, so that
        // many false headers pass and declare lengths of their own.
        const int noise = pieceLen(rng);
        for (int i = 0; i < noise; ++i) {
            const int pick = byte(rng);
            stream.push_back(pick < 40 ? 0xC0 : pick < 80 ? 0x02 : pick < 100 ? 0x20 : uint8_t(byte(rng)));
        }
        // Once the stream is used up, len is 0 and the calls go on while the codec still has
        // set-aside bytes to search.
        for (size_t begin = 0; begin < stream.size() || codec.HasPendingBytes();) {
            const size_t len = std::min<size_t>(pieceLen(rng), stream.size() - begin);
            LrcpPacket out{};
            uint32_t used = 0;
            const int32_t rc =
                codec.ParsePacket(stream.data() + begin, static_cast<uint32_t>(len), &out, &used);
            ASSERT_TRUE(rc == 0 || rc == -1 || rc == -8) << rc;
            // A larger value would carry begin past the end, and stream.size() - begin would wrap
            // around.
            ASSERT_LE(used, len);
            begin += used;
            if (rc == 0) {
                EXPECT_EQ(out.destId, 2);
                EXPECT_LT(out.protocolId, 3);
                EXPECT_LE(out.payloadLen, lrcp::kMaxLongPayload);
                delete[] out.payload;
            }
        }
    }
    g_watch = false;
    EXPECT_LE(g_largestArray.load(), size_t{lrcp::kMaxLongPayload});

    // Whatever state the noise left, a reset parser finds a real packet.
    codec.ResetParser();
    const auto wire = ModulePacket(1, {7, 7, 7});
    LrcpPacket out{};
    ASSERT_EQ(codec.ParsePacket(wire.data(), static_cast<uint32_t>(wire.size()), &out), 0);
    EXPECT_EQ(out.payloadLen, 3u);
    delete[] out.payload;
}

TEST(LrcpNoise, AllocatesExactlyTheDeclaredPayloadPerPacket)
{
    for (uint32_t len : {0u, 1u, 4095u, 4096u, 300000u}) {
        SCOPED_TRACE(len);
        const auto wire = ModulePacket(len > 4095 ? 2 : 1, lrcp_test::Pattern(len));
        CLrcpMsgHandler codec;
        LrcpPacket out{};
        g_largestArray = 0;
        g_watch = true;
        const int32_t rc = codec.ParsePacket(wire.data(), static_cast<uint32_t>(wire.size()), &out);
        g_watch = false;
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(g_largestArray.load(), len);
        delete[] out.payload;
    }
}

TEST(LrcpNoise, NoisePacketsBetweenValidOnesDoNotHideThem)
{
    // Valid packets separated by junk without markers are all found.
    std::mt19937 rng(7);
    // Stops at 0xBF so that no junk byte is the marker 0xC0, which could start a false header and
    // swallow a packet.
    std::uniform_int_distribution<int> byte(0, 0xBF);
    std::vector<uint8_t> stream;
    const int kPackets = 50;
    for (int i = 0; i < kPackets; ++i) {
        for (int j = 0; j < 17; ++j) {
            stream.push_back(static_cast<uint8_t>(byte(rng)));
        }
        const auto p = ModulePacket(i % 3, lrcp_test::Pattern(i * 11, uint8_t(i)), 3);
        stream.insert(stream.end(), p.begin(), p.end());
    }
    CLrcpMsgHandler codec;
    int found = 0;
    for (size_t begin = 0; begin < stream.size() || codec.HasPendingBytes();) {
        const size_t len = std::min<size_t>(61, stream.size() - begin);
        LrcpPacket out{};
        uint32_t used = 0;
        if (codec.ParsePacket(stream.data() + begin, static_cast<uint32_t>(len), &out, &used) == 0) {
            // Packets come out in order, so the count gives the next one's values: after 4
            // packets, the fifth has 44 payload bytes and protocol 1.
            EXPECT_EQ(out.payloadLen, uint32_t(found * 11));
            EXPECT_EQ(out.protocolId, found % 3);
            ++found;
            delete[] out.payload;
        }
        begin += used;
    }
    EXPECT_EQ(found, kPackets);
}

}  // namespace
