#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comm/CLrcpMsgHandler.h"
#include "lrcp_bytes.h"

using lrcp_test::ModulePacket;

namespace {

// Feeds `wire` in reads ending at `cuts` (and at its end), as the reader
// thread does; returns the payloads of every packet completed.
std::vector<std::vector<uint8_t>> Decode(const std::vector<uint8_t>& wire, std::vector<size_t> cuts)
{
    CLrcpMsgHandler codec;
    std::vector<std::vector<uint8_t>> payloads;
    cuts.push_back(wire.size());
    size_t begin = 0;
    for (size_t end : cuts) {
        while (begin < end || codec.HasPendingBytes()) {
            LrcpPacket packet{};
            uint32_t used = 0;
            const int32_t rc = codec.ParsePacket(wire.data() + begin, static_cast<uint32_t>(end - begin), &packet, &used);
            const std::unique_ptr<uint8_t[]> owned(packet.payload);
            begin += used;
            if (rc != 0) {
                break;
            }
            payloads.emplace_back(packet.payload, packet.payload + packet.payloadLen);
        }
        begin = end;
    }
    return payloads;
}

// A rejected header is noise, and the marker search resumes right behind
// its marker. When the rejected header began in an earlier read, a marker
// among the bytes of that read must still be found: otherwise whether the
// packet behind the noise arrives depends on where the reads were cut.
TEST(LrcpReadBoundaries, PacketBehindARejectedHeaderIsFoundWhereverTheReadsAreCut)
{
    const auto good = ModulePacket(0, {});  // C0 02 00 00 00 FE
    const std::vector<std::vector<uint8_t>> noises = {
        {0xC0},                          // the packet's marker becomes the header's first byte
        {0xC0, 0x07, 0xC0},              // a second rejected header, the third marker starts the packet
        {0xC0, 0x02, 0x01},              // unknown source, the packet's marker inside the header
        {0xC0, 0x02, 0x00, 0x50},        // priority set
        {0xC0, 0x02, 0x00, 0x30, 0x01},  // protocol id 3, marker behind the header
    };
    const auto expected = Decode(good, {});
    ASSERT_EQ(expected.size(), 1u);
    for (const auto& noise : noises) {
        auto wire = noise;
        wire.insert(wire.end(), good.begin(), good.end());
        ASSERT_EQ(Decode(wire, {}), expected) << "whole, noise of " << noise.size();
        std::vector<size_t> every;
        for (size_t cut = 1; cut < wire.size(); ++cut) {
            EXPECT_EQ(Decode(wire, {cut}), expected) << "noise of " << noise.size() << ", cut at " << cut;
            every.push_back(cut);
        }
        EXPECT_EQ(Decode(wire, every), expected) << "noise of " << noise.size() << ", one byte a read";
    }
}

// The same with a reply carrying a payload of its own, split inside the
// rejected header and again inside the payload.
TEST(LrcpReadBoundaries, ReplyAfterTwoMarkersSplitInTheHeaderAndThePayload)
{
    const auto reply = ModulePacket(1, {0x29, 0x29, 0x41, 0x00, 0x07, 0x00, 0x00, 0x00});
    std::vector<uint8_t> wire = {0xC0};
    wire.insert(wire.end(), reply.begin(), reply.end());
    const auto got = Decode(wire, {2, 9});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (std::vector<uint8_t>{0x29, 0x29, 0x41, 0x00, 0x07, 0x00, 0x00, 0x00}));
}

}  // namespace
