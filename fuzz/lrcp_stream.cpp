// The LRCP codec on a byte stream from the module. The first input byte
// chooses how the stream is cut into reads; the rest is the stream.
//
// Checks: the stream cut into reads decodes to the same packets as the
// stream fed whole; every decoded packet is a well-formed frame that
// stands in the stream, in order and without overlap; the parser reports
// what it consumed as the reader thread expects; every payload is freed
// (LeakSanitizer). The encoder is checked on a packet made from the same
// bytes: its wire form sums to zero and has the right length.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "comm/CLrcpMsgHandler.h"
#include "fuzz_target.h"

namespace {

struct Decoded {
    uint8_t sourceId;
    uint8_t protocolId;
    std::vector<uint8_t> payload;

    bool operator==(const Decoded&) const = default;
};

// Feeds one read as the handler's reader loop does: after each completed
// packet the rest of the read goes in again, until the codec completes no
// more (a packet may come from bytes it set aside, with none of the read
// used).
void feed(CLrcpMsgHandler& codec, const uint8_t* bytes, uint32_t length, std::vector<Decoded>& out)
{
    for (uint32_t offset = 0;;) {
        LrcpPacket packet{};
        uint32_t used = 0;
        const int32_t rc = codec.ParsePacket(bytes + offset, length - offset, &packet, &used);
        LIREX_FUZZ_CHECK(rc == 0 || rc == -1 || rc == -8);
        if (rc != 0) {
            LIREX_FUZZ_CHECK(used == length - offset);
            LIREX_FUZZ_CHECK(packet.payload == nullptr);
            LIREX_FUZZ_CHECK(!codec.HasPendingBytes());
            return;
        }
        const std::unique_ptr<uint8_t[]> owned(packet.payload);
        LIREX_FUZZ_CHECK(used <= length - offset);
        LIREX_FUZZ_CHECK(packet.payload != nullptr);
        out.push_back({packet.sourceId, packet.protocolId,
                       std::vector<uint8_t>(packet.payload, packet.payload + packet.payloadLen)});
        LIREX_FUZZ_CHECK(packet.destId == lrcp::kHostId && packet.priority == 0);
        offset += used;
    }
}

// The wire bytes of a decoded packet.
std::vector<uint8_t> wire_form(const Decoded& p)
{
    const auto len = static_cast<uint32_t>(p.payload.size());
    std::vector<uint8_t> w = {lrcp::kStartMarker, lrcp::kHostId, p.sourceId,
                              static_cast<uint8_t>((p.protocolId << 4) | ((len >> 8) & 0x0F)),
                              static_cast<uint8_t>(len & 0xFF)};
    if (p.protocolId == 2) {
        w.push_back(static_cast<uint8_t>(len >> 12));
    }
    w.insert(w.end(), p.payload.begin(), p.payload.end());
    uint8_t sum = 0;
    for (size_t i = 1; i < w.size(); ++i) {
        sum = static_cast<uint8_t>(sum + w[i]);
    }
    w.push_back(static_cast<uint8_t>(0x100 - sum));
    return w;
}

uint32_t next_random(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void check_encoder(const uint8_t* bytes, uint32_t length, uint8_t selector)
{
    LrcpPacket packet{};
    packet.sourceId = lrcp::kHostId;
    packet.destId = selector & 0x07;
    packet.protocolId = (selector >> 3) % 3;
    packet.priority = (selector & 0x40) != 0 ? 1 : 0;
    packet.payloadLen = length;
    std::vector<uint8_t> payload;
    payload.reserve(length + 1);  // a real buffer even for no payload
    payload.assign(bytes, bytes + length);
    packet.payload = payload.data();
    static std::vector<uint8_t> wire(lrcp::kMaxPacketBytes);
    uint32_t written = 0;
    const int32_t rc = CLrcpMsgHandler::EncodePacket(&packet, wire.data(), &written);
    const bool valid = packet.destId != 4 && packet.priority == 0 &&
                       length <= (packet.protocolId == 2 ? lrcp::kMaxLongPayload : lrcp::kMaxShortPayload);
    LIREX_FUZZ_CHECK((rc == 0) == valid);
    if (rc != 0) {
        LIREX_FUZZ_CHECK(rc == -6);
        return;
    }
    const uint32_t header = packet.protocolId == 2 ? 6 : 5;
    LIREX_FUZZ_CHECK(written == header + length + 1);
    LIREX_FUZZ_CHECK(wire[0] == lrcp::kStartMarker);
    uint8_t sum = 0;
    for (uint32_t i = 1; i < written; ++i) {
        sum = static_cast<uint8_t>(sum + wire[i]);
    }
    LIREX_FUZZ_CHECK(sum == 0);
    LIREX_FUZZ_CHECK(std::equal(payload.begin(), payload.end(), wire.begin() + header));
}

}  // namespace

LIREX_FUZZ_TARGET(lrcp_stream)(const uint8_t* data, size_t size)
{
    if (size < 1 || size > lrcp::kMaxPacketBytes) {
        return 0;
    }
    const uint8_t seed = data[0];
    const uint8_t* stream = data + 1;
    const auto length = static_cast<uint32_t>(size - 1);

    std::vector<Decoded> whole;
    {
        CLrcpMsgHandler codec;
        feed(codec, stream, length, whole);
    }

    // Seed 0 feeds one byte per read; otherwise reads are 1 to 2^(seed % 12)
    // bytes long, chosen by a generator started from the seed.
    std::vector<Decoded> split;
    {
        CLrcpMsgHandler codec;
        uint32_t state = 0x9E3779B9u ^ (uint32_t{seed} * 0x01000193u);
        const uint32_t longest = 1u << (seed % 12);
        for (uint32_t pos = 0; pos < length;) {
            const uint32_t chunk =
                seed == 0 ? 1 : std::min(length - pos, 1 + next_random(state) % longest);
            feed(codec, stream + pos, chunk, split);
            pos += chunk;
        }
    }
    LIREX_FUZZ_CHECK(split == whole);

    size_t from = 0;
    for (const Decoded& p : whole) {
        LIREX_FUZZ_CHECK(p.protocolId <= 2);
        LIREX_FUZZ_CHECK(p.sourceId == 0 || (p.sourceId >= 3 && p.sourceId <= 6));
        LIREX_FUZZ_CHECK(p.payload.size() <= (p.protocolId == 2 ? lrcp::kMaxLongPayload : lrcp::kMaxShortPayload));
        const std::vector<uint8_t> w = wire_form(p);
        const uint8_t* found = std::search(stream + from, stream + length, w.begin(), w.end());
        LIREX_FUZZ_CHECK(found != stream + length);
        from = static_cast<size_t>(found - stream) + w.size();
    }

    check_encoder(stream, std::min<uint32_t>(length, 5000), seed);
    return 0;
}
