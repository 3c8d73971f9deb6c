#pragma once

#include <cstdint>
#include <vector>

#include "comm/LrcpPacket.h"

namespace lrcp_test {

// Wire bytes of a packet as the module would send it, built by hand so the
// tests do not depend on the encoder they check.
inline std::vector<uint8_t> ModulePacket(uint8_t protocolId, const std::vector<uint8_t>& payload,
                                         uint8_t sourceId = 0, uint8_t destId = 2)
{
    const auto len = static_cast<uint32_t>(payload.size());
    std::vector<uint8_t> wire{lrcp::kStartMarker, destId, sourceId,
                              static_cast<uint8_t>((protocolId << 4) | ((len >> 8) & 0x0F)),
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

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return v;
}

}  // namespace lrcp_test
