#pragma once

// The shared test wire builder under the names the codec tests use.
#include <cstdint>
#include <vector>

#include "../support/lrcp_wire.h"
#include "comm/LrcpPacket.h"

namespace lrcp_test {

inline std::vector<uint8_t> ModulePacket(uint8_t protocolId, const std::vector<uint8_t>& payload,
                                         uint8_t sourceId = 0, uint8_t destId = lrcp_wire::kHost)
{
    return lrcp_wire::module_packet(protocolId, payload, sourceId, destId);
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1)
{
    return lrcp_wire::pattern(n, seed);
}

}  // namespace lrcp_test
