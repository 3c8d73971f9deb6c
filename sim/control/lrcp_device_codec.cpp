/*
 * Builds the module's packets and takes the host's packets out of a byte stream. The encoder works
 * in one call, while the parser keeps its state between feed calls and moves from marker to
 * header, payload and checksum one byte at a time. Bytes of a rejected header go through the same
 * steps again before new input is read. Completed packets are handed to the callback from inside
 * feed.
 */
#include "sim/control/lrcp_device_codec.h"

#include <utility>

namespace lirex::sim {
namespace {

constexpr uint8_t kLongHeaderProtocol = 2;

bool addressed_to_module(uint8_t destId) { return destId == 0 || destId == 3; }

}  // namespace

std::vector<uint8_t> encode_device_packet(uint8_t destId, uint8_t sourceId, uint8_t protocolId,
                                          std::span<const uint8_t> payload, EncodeOptions options)
{
    const bool longHeader = protocolId == kLongHeaderProtocol;
    const size_t length = payload.size();
    if (protocolId > kLongHeaderProtocol ||
        length > (longHeader ? kLongHeaderMaxPayload : kShortHeaderMaxPayload)) {
        return {};
    }
    std::vector<uint8_t> wire;
    // Room for the marker, up to five header bytes and the checksum.
    wire.reserve(length + 7);
    wire.push_back(kLrcpMarker);
    wire.push_back(destId);
    wire.push_back(sourceId);
    // Length 0x12345 is split into 3 in the low bits here, then 0x45, then 0x12 in the long
    // header's extra byte. The priority bits stay 0 because the protocol id is at most 2.
    wire.push_back(static_cast<uint8_t>((protocolId << 4) | ((length >> 8) & 0x0F)));
    wire.push_back(static_cast<uint8_t>(length & 0xFF));
    if (longHeader) {
        wire.push_back(static_cast<uint8_t>((length >> 12) & 0xFF));
    }
    wire.insert(wire.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    for (size_t i = 1; i < wire.size(); ++i) {
        sum = static_cast<uint8_t>(sum + wire[i]);
    }
    uint8_t checksum = static_cast<uint8_t>(0x100 - sum);
    if (options.corruptChecksum) {
        // An inverted byte always differs from the original, so the packet is sure to fail its
        // check.
        checksum = static_cast<uint8_t>(~checksum);
    }
    wire.push_back(checksum);
    return wire;
}

CommandStreamParser::CommandStreamParser(PacketHandler onPacket) : m_onPacket(std::move(onPacket))
{
    m_header.reserve(5);
}

void CommandStreamParser::feed(std::span<const uint8_t> bytes)
{
    for (uint8_t byte : bytes) {
        step(byte);
        // Emptied before the next input byte to keep wire order. A replayed byte may cause another
        // rejection, but the loop ends because each rejection uses up one marker.
        while (!m_replay.empty()) {
            const uint8_t again = m_replay.front();
            m_replay.pop_front();
            step(again);
        }
    }
}

void CommandStreamParser::step(uint8_t byte)
{
    switch (m_state) {
    case State::SeekMarker:
        if (byte == kLrcpMarker) {
            m_header.clear();
            m_headerLen = 4;
            m_state = State::Header;
        }
        return;
    case State::Header:
        m_header.push_back(byte);
        // The third byte holds the protocol id, so only now is it known whether a fifth header
        // byte follows.
        if (m_header.size() == 3 && ((m_header[2] >> 4) & 0x3) == kLongHeaderProtocol) {
            m_headerLen = 5;
        }
        if (m_header.size() == m_headerLen) {
            header_complete();
        }
        return;
    case State::Payload:
        m_packet.payload.push_back(byte);
        m_sum = static_cast<uint8_t>(m_sum + byte);
        if (m_packet.payload.size() == m_payloadLen) {
            m_state = State::Checksum;
        }
        return;
    case State::Checksum:
        m_state = State::SeekMarker;
        if (static_cast<uint8_t>(m_sum + byte) == 0) {
            m_onPacket(std::move(m_packet));
        } else {
            ++m_checksumFailures;
        }
        m_packet = DevicePacket{};
        return;
    }
}

void CommandStreamParser::header_complete()
{
    const uint8_t destId = m_header[0];
    const uint8_t sourceId = m_header[1];
    const uint8_t control = m_header[2];
    const uint8_t protocolId = (control >> 4) & 0x3;
    const bool valid = addressed_to_module(destId) && sourceId == kHostId && (control & 0xC0) == 0 &&
                       protocolId != 3;
    if (!valid) {
        // Whatever came after the false marker may begin a real packet.
        m_replay.insert(m_replay.begin(), m_header.begin(), m_header.end());
        m_state = State::SeekMarker;
        return;
    }
    m_payloadLen = (static_cast<uint32_t>(control & 0x0F) << 8) | m_header[3];
    if (m_headerLen == 5) {
        m_payloadLen |= static_cast<uint32_t>(m_header[4]) << 12;
    }
    m_packet = DevicePacket{destId, sourceId, protocolId, {}};
    m_packet.payload.reserve(m_payloadLen);
    // The marker is not in m_header, so it stays out of the sum, as in the encoder.
    m_sum = 0;
    for (uint8_t headerByte : m_header) {
        m_sum = static_cast<uint8_t>(m_sum + headerByte);
    }
    // An empty payload must skip the Payload state, which compares sizes only after adding a byte
    // and would never match 0.
    m_state = m_payloadLen == 0 ? State::Checksum : State::Payload;
}

}  // namespace lirex::sim
