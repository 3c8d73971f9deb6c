#pragma once

#include <cstdint>

// Framing limits of the LRCP wire, shared by the ports (which frame packets
// on byte streams and size their datagram buffers) and the codec above them.
namespace lrcp {

inline constexpr uint8_t kStartMarker = 0xC0;
inline constexpr uint8_t kHostId = 2;
inline constexpr uint32_t kMaxShortPayload = 4095;
inline constexpr uint32_t kMaxLongPayload = 1048575;
inline constexpr uint32_t kMaxPacketBytes = 1048582;  // 6 + 1,048,575 + 1

}  // namespace lrcp
