#pragma once

// LRCP bytes built and read by hand for tests, from the wire layout alone:
// independent of the library's codec and of the virtual module's, so a
// fault in either is not mirrored here. Every test that writes or reads
// wire bytes uses this one builder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lrcp_wire {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kMarker = 0xC0;
inline constexpr uint8_t kHost = 2;

inline void put_le(Bytes& out, uint32_t value, int width)
{
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

inline uint32_t get_le(std::span<const uint8_t> bytes, size_t offset, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    }
    return value;
}

// Parameters or reply data, built left to right: Params().u32(1).u8(0).bytes
struct Params {
    Bytes bytes;
    Params& u8(uint32_t v) { return put(v, 1); }
    Params& u16(uint32_t v) { return put(v, 2); }
    Params& u32(uint32_t v) { return put(v, 4); }
    Params& raw(std::span<const uint8_t> b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Params& put(uint32_t v, int w)
    {
        put_le(bytes, v, w);
        return *this;
    }
};

// One packet: marker, destination, source, protocol id with the length's
// high bits, the length's low byte, for protocol id 2 the length's top
// byte, the payload, and the checksum that makes the bytes after the
// marker sum to 0.
inline Bytes packet(uint8_t protocolId, const Bytes& payload, uint8_t sourceId, uint8_t destId)
{
    const auto len = static_cast<uint32_t>(payload.size());
    Bytes wire{kMarker, destId, sourceId, static_cast<uint8_t>((protocolId << 4) | ((len >> 8) & 0x0F)),
               static_cast<uint8_t>(len & 0xFF)};
    if (protocolId == 2) {
        wire.push_back(static_cast<uint8_t>(len >> 12));
    }
    wire.insert(wire.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    for (size_t i = 1; i < wire.size(); ++i) {
        sum = static_cast<uint8_t>(sum + wire[i]);
    }
    wire.push_back(static_cast<uint8_t>(0x100 - sum));
    return wire;
}

// A packet as the module sends it to the host.
inline Bytes module_packet(uint8_t protocolId, const Bytes& payload, uint8_t sourceId = 0, uint8_t destId = kHost)
{
    return packet(protocolId, payload, sourceId, destId);
}

// One command packet from the host with protocol id 1.
inline Bytes command_packet(uint8_t command, const Bytes& params, uint8_t sequence, uint8_t dest = 0,
                            uint8_t identifier = 0x29)
{
    Bytes payload{identifier, identifier, sequence, command};
    payload.insert(payload.end(), params.begin(), params.end());
    return packet(1, payload, kHost, dest);
}

// A reply payload: identifier pair, flags (1 reply, 2 NACK) with the
// sequence answered, status, data.
inline Bytes reply_payload(uint8_t sequence, const Bytes& data = {}, uint8_t status = 0, uint8_t flags = 1,
                           uint8_t identifier = 0x29)
{
    Bytes payload{identifier, identifier, static_cast<uint8_t>((flags << 6) | (sequence & 0x3F)), status};
    payload.insert(payload.end(), data.begin(), data.end());
    return payload;
}

// n bytes of a recognisable pattern.
inline Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return v;
}

struct WirePacket {
    uint8_t dest = 0;
    uint8_t source = 0;
    uint8_t protocol = 0;
    Bytes payload;
    bool checksumOk = false;
    size_t offset = 0;  // where its marker stood in the stream

    uint8_t flags() const { return payload[2] >> 6; }
    uint8_t sequence() const { return payload[2] & 0x3F; }
    uint8_t status() const { return payload[3]; }
    uint8_t command() const { return payload[3]; }
    std::span<const uint8_t> data() const { return std::span(payload).subspan(4); }
    size_t wire_size() const { return (protocol == 2 ? 6 : 5) + payload.size() + 1; }
};

// The packet whose marker is at offset, if the stream holds all of it.
inline std::optional<WirePacket> packet_at(std::span<const uint8_t> s, size_t offset)
{
    if (offset + 5 > s.size() || s[offset] != kMarker) {
        return std::nullopt;
    }
    WirePacket p;
    p.offset = offset;
    p.dest = s[offset + 1];
    p.source = s[offset + 2];
    p.protocol = (s[offset + 3] >> 4) & 3;
    size_t length = (static_cast<size_t>(s[offset + 3] & 0x0F) << 8) | s[offset + 4];
    size_t header = 5;
    if (p.protocol == 2) {
        if (offset + 6 > s.size()) {
            return std::nullopt;
        }
        length |= static_cast<size_t>(s[offset + 5]) << 12;
        header = 6;
    }
    if (offset + header + length + 1 > s.size()) {
        return std::nullopt;
    }
    uint8_t sum = 0;
    for (size_t i = offset + 1; i < offset + header + length + 1; ++i) {
        sum = static_cast<uint8_t>(sum + s[i]);
    }
    p.checksumOk = sum == 0;
    p.payload.assign(s.begin() + offset + header, s.begin() + offset + header + length);
    return p;
}

// Every complete packet addressed to the host (id 2) from the module's ids,
// skipping any other bytes.
inline std::vector<WirePacket> packets_in(std::span<const uint8_t> s)
{
    std::vector<WirePacket> found;
    for (size_t i = 0; i < s.size();) {
        auto p = packet_at(s, i);
        if (p && p->dest == kHost && (p->source == 0 || p->source == 3) && p->protocol != 3 && p->checksumOk) {
            i += p->wire_size();
            found.push_back(std::move(*p));
        } else {
            ++i;
        }
    }
    return found;
}

}  // namespace lrcp_wire
