#pragma once

#include <cstdint>

// One LRCP packet in decoded form. In an encoded packet `payload` is the
// caller's buffer. A packet produced by the parser owns a buffer of exactly
// `payloadLen` bytes allocated with new[]; whoever receives it frees it
// with delete[]. Where a caller hands in a packet to be filled, `payloadLen`
// holds the capacity of `payload` on entry.
struct LrcpPacket {
    uint8_t sourceId = 0;
    uint8_t destId = 0;
    uint8_t priority = 0;
    uint8_t protocolId = 0;
    uint32_t payloadLen = 0;
    uint8_t* payload = nullptr;
};

namespace lrcp {

inline constexpr uint8_t kStartMarker = 0xC0;
inline constexpr uint8_t kHostId = 2;
inline constexpr uint32_t kMaxShortPayload = 4095;
inline constexpr uint32_t kMaxLongPayload = 1048575;
inline constexpr uint32_t kMaxPacketBytes = 1048582;  // 6 + 1,048,575 + 1

}  // namespace lrcp
