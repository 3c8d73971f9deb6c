#pragma once

#include <cstdint>

#include "ports/lrcp_wire.h"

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
