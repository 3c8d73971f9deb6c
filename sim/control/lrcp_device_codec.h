#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

namespace lirex::sim {

// The module's side of LRCP framing: marker 0xC0, destination, source, a
// byte with priority (bits 7-6), protocol id (bits 5-4) and length bits
// 11-8, length bits 7-0, for protocol id 2 length bits 19-12, the payload,
// and a checksum that makes every byte after the marker sum to zero.

inline constexpr uint8_t kLrcpMarker = 0xC0;
inline constexpr uint8_t kHostId = 2;
inline constexpr uint32_t kShortHeaderMaxPayload = 0xFFF;
inline constexpr uint32_t kLongHeaderMaxPayload = 0xFFFFF;

struct DevicePacket {
    uint8_t destId = 0;
    uint8_t sourceId = 0;
    uint8_t protocolId = 0;
    std::vector<uint8_t> payload;
};

struct EncodeOptions {
    bool corruptChecksum = false;
};

// Wire bytes of one packet from the module. The long header is used for
// protocol id 2; a payload too long for its header yields an empty vector.
std::vector<uint8_t> encode_device_packet(uint8_t destId, uint8_t sourceId, uint8_t protocolId,
                                          std::span<const uint8_t> payload,
                                          EncodeOptions options = {});

// Reassembles the host's packets addressed to the module (destination 0 or
// 3, source 2, priority 0, protocol id 0 to 2) from bytes in any split. A
// marker whose header does not fit is noise: the search resumes right behind
// it, so a packet hidden in the rejected header is still found. A packet
// with a wrong checksum is dropped. Pure state machine, no I/O.
class CommandStreamParser {
public:
    using PacketHandler = std::function<void(DevicePacket&&)>;

    explicit CommandStreamParser(PacketHandler onPacket);

    void feed(std::span<const uint8_t> bytes);

    // Packets dropped for a wrong checksum since construction.
    uint64_t checksum_failures() const { return m_checksumFailures; }

private:
    enum class State { SeekMarker, Header, Payload, Checksum };

    void step(uint8_t byte);
    void header_complete();

    PacketHandler m_onPacket;
    State m_state = State::SeekMarker;
    std::vector<uint8_t> m_header;  // wire bytes after the marker
    size_t m_headerLen = 4;
    uint32_t m_payloadLen = 0;
    DevicePacket m_packet;
    uint8_t m_sum = 0;
    std::deque<uint8_t> m_replay;  // bytes of a rejected header, looked at again
    uint64_t m_checksumFailures = 0;
};

}  // namespace lirex::sim
