/*
 * Checks the codec in both directions: packets encoded to exact wire bytes, and wire bytes parsed
 * back into packets however they are cut, joined or damaged. Most parsing tests build a wire with
 * ModulePacket and pass it through FeedPieces, which calls ParsePacket repeatedly, moves on by the
 * bytes used and collects the payloads. The parser keeps its state between calls, so tests use a
 * new codec or ResetParser() where a clean start matters. A completed packet's payload belongs to
 * the caller, and Parsed frees it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comm/CLrcpMsgHandler.h"
#include "lrcp_bytes.h"

using lrcp_test::ModulePacket;
using lrcp_test::Pattern;

namespace {

// A parsed packet that frees its payload.
struct Parsed {
    // Zeroed, so that the destructor's delete[] meets a null pointer when no packet was completed.
    LrcpPacket packet{};
    ~Parsed() { delete[] packet.payload; }
    std::vector<uint8_t> Payload() const
    {
        // The two pointers select the vector's range constructor, so the bytes are copied and
        // outlive the packet. Length 0 gives an empty vector.
        return {packet.payload, packet.payload + packet.payloadLen};
    }
};

// Feeds `wire` in the given pieces; returns every packet completed,
// feeding the rest of a piece again after each one.
std::vector<std::vector<uint8_t>> FeedPieces(CLrcpMsgHandler& codec, const std::vector<uint8_t>& wire,
                                             const std::vector<size_t>& cuts)
{
    std::vector<std::vector<uint8_t>> payloads;
    size_t begin = 0;
    std::vector<size_t> ends = cuts;
    // The end of the wire closes the last piece, so empty cuts feed everything in one call. The
    // cuts have to be in rising order, because end - begin is unsigned.
    ends.push_back(wire.size());
    for (size_t end : ends) {
        // A packet may come from bytes the codec set aside to search again,
        // with none of the piece used.
        while (begin < end || codec.HasPendingBytes()) {
            // A new Parsed for each call, so the payload is freed at the end of the turn, after
            // its copy was stored.
            Parsed p;
            uint32_t used = 0;
            const int32_t rc = codec.ParsePacket(wire.data() + begin,
                                                 static_cast<uint32_t>(end - begin), &p.packet, &used);
            // used counts from the start of this call's buffer, not from the start of the wire.
            // After a success the loop goes on with the rest of the same piece.
            begin += used;
            if (rc == 0) {
                payloads.push_back(p.Payload());
            } else {
                EXPECT_EQ(begin, end) << "a failed parse must use the whole buffer";
                EXPECT_FALSE(codec.HasPendingBytes()) << "a failed parse must search every byte";
                break;
            }
        }
    }
    return payloads;
}

// The struct names the source (2) before the destination (0), while the wire carries the
// destination first. 0x10 is protocol 1 in the upper half of the byte, and 0x05 is the length. The
// bytes between the marker and the checksum add up to 0x86, and 0x100 - 0x86 = 0x7A.
TEST(LrcpEncode, WorkedExampleHasExactWireBytes)
{
    uint8_t payload[] = {0x29, 0x29, 0x01, 0x1C, 0x00};
    LrcpPacket p{2, 0, 0, 1, 5, payload};
    std::vector<uint8_t> out(lrcp::kMaxPacketBytes);
    uint32_t len = 0;
    ASSERT_EQ(CLrcpMsgHandler::EncodePacket(&p, out.data(), &len), 0);
    out.resize(len);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xC0, 0x00, 0x02, 0x10, 0x05, 0x29, 0x29, 0x01, 0x1C, 0x00,
                                         0x7A}));
}

TEST(LrcpEncode, LengthLimitsAndHeaderSize)
{
    struct Case {
        uint8_t protocolId;
        uint32_t length;
        int32_t rc;
        uint32_t headerLen;
    };
    // Protocols 0 and 1 carry at most 4095 bytes (12 bits of length) behind a 5-byte header.
    // Protocol 2 has a 6-byte header, even for an empty payload, and reaches 1048575 (20 bits).
    // The cases sit on both sides of each limit.
    const Case cases[] = {
        {0, 0, 0, 5},          {0, 4095, 0, 5},          {1, 4095, 0, 5},
        {0, 4096, -6, 0},      {1, 4096, -6, 0},         {2, 4096, 0, 6},
        {2, 0, 0, 6},          {2, 1048575, 0, 6},       {2, 1048576, -6, 0},
    };
    std::vector<uint8_t> payload = Pattern(1048576);
    std::vector<uint8_t> out(lrcp::kMaxPacketBytes + 16);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << int(c.protocolId) << " length " << c.length);
        LrcpPacket p{2, 0, 0, c.protocolId, c.length, payload.data()};
        // No packet can be this long, so finding the value unchanged shows that a refused call did
        // not write the length.
        uint32_t len = 0xFFFFFFFF;
        ASSERT_EQ(CLrcpMsgHandler::EncodePacket(&p, out.data(), &len), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(len, 0xFFFFFFFFu) << "nothing reported for a refused packet";
            continue;
        }
        // Header and payload, plus one checksum byte: protocol 2 with 4096 bytes gives 6 + 4096 +
        // 1 = 4103.
        ASSERT_EQ(len, c.headerLen + c.length + 1);
        // The module's own framing of the same packet, byte for byte.
        std::vector<uint8_t> expected = ModulePacket(
            c.protocolId, std::vector<uint8_t>(payload.begin(), payload.begin() + c.length), 2, 0);
        // Compares just the packet's own length, because out is larger and still holds bytes from
        // earlier cases.
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
    }
}

TEST(LrcpEncode, RefusesInvalidPacketsAndArguments)
{
    uint8_t payload[4] = {};
    std::vector<uint8_t> out(64);
    uint32_t len = 0;
    // The accepted starting point for the changes below: as it encodes without error, a later -6
    // comes from the one field that was changed.
    const LrcpPacket valid{2, 3, 0, 0, 4, payload};
    ASSERT_EQ(CLrcpMsgHandler::EncodePacket(&valid, out.data(), &len), 0);

    // Changes a copy, so one case does not carry over into the next.
    auto with = [&](auto change) {
        LrcpPacket p = valid;
        change(p);
        return CLrcpMsgHandler::EncodePacket(&p, out.data(), &len);
    };
    EXPECT_EQ(with([](LrcpPacket& p) { p.sourceId = 0; }), -6);
    EXPECT_EQ(with([](LrcpPacket& p) { p.destId = 4; }), -6);
    EXPECT_EQ(with([](LrcpPacket& p) { p.priority = 1; }), -6);
    EXPECT_EQ(with([](LrcpPacket& p) { p.protocolId = 3; }), -6);
    EXPECT_EQ(with([](LrcpPacket& p) { p.payload = nullptr; }), -6);
    EXPECT_EQ(CLrcpMsgHandler::EncodePacket(nullptr, out.data(), &len), -6);
    EXPECT_EQ(CLrcpMsgHandler::EncodePacket(&valid, nullptr, &len), -6);
    EXPECT_EQ(CLrcpMsgHandler::EncodePacket(&valid, out.data(), nullptr), -6);
}

TEST(LrcpChecksum, SubtractsEachByteAndRefusesNull)
{
    // The worked example's bytes without the marker, which the checksum leaves out. The
    // subtraction wraps within 8 bits.
    const uint8_t bytes[] = {0x00, 0x02, 0x10, 0x05, 0x29, 0x29, 0x01, 0x1C, 0x00};
    uint8_t value = 0;
    ASSERT_EQ(CLrcpMsgHandler::ComputeChecksum(bytes, sizeof bytes, &value), 0);
    EXPECT_EQ(value, 0x7A);
    EXPECT_EQ(CLrcpMsgHandler::ComputeChecksum(nullptr, 1, &value), -6);
}

TEST(LrcpParse, DecodesShortLongAndEmptyPackets)
{
    struct Case {
        uint8_t protocolId;
        size_t length;
        uint8_t source;
    };
    // Lengths 4095 and 4096 are the last for the short header and the first that needs the long
    // one; 70000 does not fit in 16 bits, so it exercises the upper length bits too. The sources
    // are among those the parser accepts; 1, 2 and 7 are refused in a later test.
    const Case cases[] = {{0, 0, 0}, {1, 5, 3}, {1, 4095, 6}, {2, 0, 4}, {2, 4096, 5}, {2, 70000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << int(c.protocolId) << " length " << c.length);
        const auto payload = Pattern(c.length, 0xB9);
        const auto wire = ModulePacket(c.protocolId, payload, c.source);
        CLrcpMsgHandler codec;
        Parsed p;
        uint32_t used = 0;
        ASSERT_EQ(codec.ParsePacket(wire.data(), static_cast<uint32_t>(wire.size()), &p.packet, &used), 0);
        EXPECT_EQ(used, wire.size());
        EXPECT_EQ(p.packet.destId, 2);
        EXPECT_EQ(p.packet.sourceId, c.source);
        EXPECT_EQ(p.packet.priority, 0);
        EXPECT_EQ(p.packet.protocolId, c.protocolId);
        ASSERT_EQ(p.packet.payloadLen, c.length);
        // Holds for length 0 as well: a completed empty packet still has a payload pointer, unlike
        // a failed parse, which leaves it null.
        ASSERT_NE(p.packet.payload, nullptr);
        EXPECT_EQ(p.Payload(), payload);
        EXPECT_EQ(codec.CurrentState(), CLrcpMsgHandler::SEEK_START);
    }
}

TEST(LrcpParse, SplitAtEveryPositionDecodesTheSamePacket)
{
    const std::vector<std::vector<uint8_t>> wires = {
        ModulePacket(1, {0x29, 0x29, 0x01, 0x1C, 0x00}),
        ModulePacket(0, {}),
        ModulePacket(2, Pattern(9, 0xC0)),
        ModulePacket(2, {}),
    };
    for (const auto& wire : wires) {
        // The protocol id is in bits 4 and 5 of the fourth byte: 0x10 gives 1 and a 5-byte header,
        // 0x20 gives 2 and a 6-byte one. The last byte is the checksum and is left out.
        const std::vector<uint8_t> payload(wire.begin() + (((wire[3] >> 4) & 3) == 2 ? 6 : 5),
                                           wire.end() - 1);
        // Runs from 1 to size - 1, so both pieces hold at least one byte.
        for (size_t cut = 1; cut < wire.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << "size " << wire.size() << " cut " << cut);
            CLrcpMsgHandler codec;
            const auto got = FeedPieces(codec, wire, {cut});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], payload);
        }
        // And one byte per call.
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < wire.size(); ++i) {
            everyByte.push_back(i);
        }
        CLrcpMsgHandler codec;
        const auto got = FeedPieces(codec, wire, everyByte);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], payload);
    }
}

TEST(LrcpParse, ReportsWhereItStoppedAndWhy)
{
    // Nine bytes: 5 of header, 3 of payload, 1 of checksum. The calls below take 3, 3, 2 and 1 of
    // them; the second finishes the header and brings the first payload byte.
    const auto wire = ModulePacket(1, {1, 2, 3});
    CLrcpMsgHandler codec;
    Parsed p;
    uint32_t used = 0;
    // Ends inside the header, inside the payload, then right before the checksum.
    EXPECT_EQ(codec.ParsePacket(wire.data(), 3, &p.packet, &used), -8);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(codec.ParsePacket(wire.data() + 3, 3, &p.packet, &used), -8);
    // With just the checksum missing the result is -1, the same as for plain noise, so the state
    // has to be checked to tell the two apart.
    EXPECT_EQ(codec.ParsePacket(wire.data() + 6, 2, &p.packet, &used), -1);
    EXPECT_EQ(codec.CurrentState(), CLrcpMsgHandler::CHECK_CHECKSUM);
    EXPECT_EQ(codec.ParsePacket(wire.data() + 8, 1, &p.packet, &used), 0);
    EXPECT_EQ(p.Payload(), (std::vector<uint8_t>{1, 2, 3}));

    const uint8_t noise[] = {0x11, 0x22, 0x33};
    LrcpPacket none{};
    // Without a marker there is nothing to keep, so the whole buffer counts as used and the packet
    // stays untouched.
    EXPECT_EQ(codec.ParsePacket(noise, sizeof noise, &none, &used), -1);
    EXPECT_EQ(used, 3u);
    EXPECT_EQ(none.payload, nullptr);
    EXPECT_EQ(codec.ParsePacket(noise, sizeof noise, nullptr), -6);
    EXPECT_EQ(codec.ParsePacket(nullptr, 4, &none), -6);
}

TEST(LrcpParse, TwoPacketsInOneBufferComeOutOneAtATime)
{
    auto wire = ModulePacket(1, {0xAA});
    // The payload holds a marker value, which must be taken as data and not as the start of
    // another packet.
    const auto second = ModulePacket(0, {0xBB, 0xC0});
    const size_t firstLen = wire.size();
    wire.insert(wire.end(), second.begin(), second.end());

    CLrcpMsgHandler codec;
    Parsed a;
    uint32_t used = 0;
    ASSERT_EQ(codec.ParsePacket(wire.data(), static_cast<uint32_t>(wire.size()), &a.packet, &used), 0);
    // Parsing stops right behind the first packet. The caller has to pass the rest again, or the
    // second packet is lost.
    EXPECT_EQ(used, firstLen);
    EXPECT_EQ(a.Payload(), (std::vector<uint8_t>{0xAA}));
    Parsed b;
    // Both arguments read the old value of used before the call overwrites it.
    ASSERT_EQ(codec.ParsePacket(wire.data() + used, static_cast<uint32_t>(wire.size() - used),
                                &b.packet, &used), 0);
    EXPECT_EQ(b.packet.protocolId, 0);
    EXPECT_EQ(b.Payload(), (std::vector<uint8_t>{0xBB, 0xC0}));
}

TEST(LrcpParse, InvalidHeaderIsSkippedAndTheNextPacketFound)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> header;  // marker and four header bytes
    };
    // Apart from the last, each header differs from an acceptable one in a single field; 0x50, for
    // example, is protocol 1 with a priority bit added. In the last case 0x07 is read as the
    // destination and the real marker as the source.
    const Case cases[] = {
        {"destination not the host", {0xC0, 0x00, 0x00, 0x10, 0x01}},
        {"unknown source 1", {0xC0, 0x02, 0x01, 0x10, 0x01}},
        {"unknown source 2", {0xC0, 0x02, 0x02, 0x10, 0x01}},
        {"unknown source 7", {0xC0, 0x02, 0x07, 0x10, 0x01}},
        {"priority set", {0xC0, 0x02, 0x00, 0x50, 0x01}},
        {"protocol id 3", {0xC0, 0x02, 0x00, 0x30, 0x01}},
        // The rejected header's own bytes hold a marker: the search resumes
        // right behind the rejected one and meets the packet there.
        {"marker inside", {0xC0, 0x07}},
    };
    const auto good = ModulePacket(1, {0x42, 0x43});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto wire = c.header;
        wire.insert(wire.end(), good.begin(), good.end());
        CLrcpMsgHandler codec;
        const auto got = FeedPieces(codec, wire, {});
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (std::vector<uint8_t>{0x42, 0x43}));
    }
}

TEST(LrcpParse, BadChecksumDropsThePacketAndTheNextOneDecodes)
{
    auto bad = ModulePacket(1, {1, 2, 3, 4});
    // Spoils just the checksum, so the header is still accepted and the packet is read to its end
    // before it is dropped.
    bad.back() ^= 0x01;
    const auto good = ModulePacket(2, {9, 8, 7});

    CLrcpMsgHandler codec;
    Parsed p;
    uint32_t used = 0;
    EXPECT_EQ(codec.ParsePacket(bad.data(), static_cast<uint32_t>(bad.size()), &p.packet, &used), -1);
    EXPECT_EQ(used, bad.size());
    // Nothing was handed over, so p can be used again for the next packet.
    EXPECT_EQ(p.packet.payload, nullptr);
    ASSERT_EQ(codec.ParsePacket(good.data(), static_cast<uint32_t>(good.size()), &p.packet), 0);
    EXPECT_EQ(p.Payload(), (std::vector<uint8_t>{9, 8, 7}));

    // Both in one buffer: the bad one is passed over within the same call.
    auto both = bad;
    both.insert(both.end(), good.begin(), good.end());
    CLrcpMsgHandler fresh;
    const auto got = FeedPieces(fresh, both, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{9, 8, 7}));
}

TEST(LrcpParse, APacketSwallowedByAFalseStartIsFoundBehindIt)
{
    // A stray marker and a header whose length runs into the real packet:
    // the real packet's first bytes become the false one's payload, its
    // checksum fails, and the search resumes behind the false marker.
    const auto good = ModulePacket(1, {0x29, 0x29, 0x41, 0x00, 0x10, 0x00, 0x00, 0x00});
    struct Case {
        const char* what;
        std::vector<uint8_t> front;
        std::vector<size_t> cuts;
    };
    // The real packet has 14 bytes. With length 6, the false packet takes the first 6 as payload
    // and the seventh, 0x29, as its checksum. With length 13, it takes 13 as payload and the real
    // checksum as its own. In the case with cuts, the false packet is 14 bytes long and spans all
    // three pieces, so the codec has to search bytes from earlier calls again.
    const Case cases[] = {
        {"header only", {0xC0, 0x02, 0x00, 0x10, 0x06}, {}},
        {"header and two payload bytes", {0xC0, 0x02, 0x00, 0x10, 0x08, 0x29, 0x29}, {}},
        {"cut inside the real packet", {0xC0, 0x02, 0x00, 0x10, 0x08, 0x29, 0x29}, {9, 12}},
        // The false packet's length covers everything, checksum included:
        // the real one is found in the set-aside bytes alone.
        {"length up to the real checksum", {0xC0, 0x02, 0x00, 0x10, static_cast<uint8_t>(good.size() - 1)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto wire = c.front;
        wire.insert(wire.end(), good.begin(), good.end());
        wire.push_back(0x00);  // ends the false packet of the last case
        CLrcpMsgHandler codec;
        const auto got = FeedPieces(codec, wire, c.cuts);
        // Exactly one: the false packet is not delivered, and the real one comes out once although
        // its bytes are searched twice.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (std::vector<uint8_t>{0x29, 0x29, 0x41, 0x00, 0x10, 0x00, 0x00, 0x00}));
    }
}

TEST(LrcpParse, ResetDropsAPacketInProgress)
{
    const auto wire = ModulePacket(1, Pattern(100));
    CLrcpMsgHandler codec;
    Parsed p;
    // 50 bytes are the 5-byte header and 45 of the 100 payload bytes, so the parser stops in the
    // middle of the payload.
    ASSERT_EQ(codec.ParsePacket(wire.data(), 50, &p.packet), -8);
    codec.ResetParser();  // frees the half-filled payload (ASan checks the leak)
    EXPECT_EQ(codec.CurrentState(), CLrcpMsgHandler::SEEK_START);
    // Without the reset, the first 55 bytes of this second copy would be taken as the rest of the
    // old payload.
    const auto got = FeedPieces(codec, wire, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], Pattern(100));
}

}  // namespace
