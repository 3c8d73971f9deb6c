/*
 * Encodes packets for the link and finds packets in the bytes that come back. ParsePacket feeds
 * ParseBytes, a state machine that goes from start marker to header, payload and checksum and
 * keeps its place between calls, so a packet may be cut anywhere by the reads. When a short packet
 * fails its checksum, its bytes go to m_Rescan and are searched again before newer input. A parsed
 * payload is allocated here and passes to the caller with the packet.
 */
#include "comm/CLrcpMsgHandler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/trace.h"
#include "lirex/lirex.h"

namespace {

constexpr uint8_t kProtocolLong = 2;

// Counts the start marker. m_Header is stored without it, so it holds one byte less: 4 for the
// short form, 5 for the long one.
uint32_t HeaderLength(uint8_t protocolId)
{
    return protocolId == kProtocolLong ? 6u : 5u;
}

bool IsKnownSource(uint8_t id)
{
    return id == 0 || id == 3 || id == 4 || id == 5 || id == 6;
}

}  // namespace

CLrcpMsgHandler::~CLrcpMsgHandler()
{
    DropPayload();
}

// Writes header, payload and checksum, so outBuf needs room for the payload plus 6 bytes, or 7 for
// the long protocol. A null payload is refused even when the length is 0.
int32_t CLrcpMsgHandler::EncodePacket(const LrcpPacket* packet, uint8_t* outBuf, uint32_t* outLen)
{
    if (packet == nullptr) {
        TraceHook("<ERROR> %s :Invalid argument\n", "CLrcpMsgHandler::EncodePacket");
        return LIREX_RC_INVALID_ARG;
    }
    const uint32_t maxLen =
        packet->protocolId == kProtocolLong ? lrcp::kMaxLongPayload : lrcp::kMaxShortPayload;
    if (packet->sourceId != lrcp::kHostId || packet->destId == 4 || packet->priority != 0 ||
        packet->protocolId > kProtocolLong || packet->payloadLen > maxLen ||
        packet->payload == nullptr) {
        TraceHook("<ERROR> %s :Invalid LRCP packet \n", "CLrcpMsgHandler::EncodePacket");
        return LIREX_RC_INVALID_ARG;
    }
    if (outBuf == nullptr || outLen == nullptr) {
        TraceHook("<ERROR> %s :Invalid argument\n", "CLrcpMsgHandler::EncodePacket");
        return LIREX_RC_INVALID_ARG;
    }

    const uint32_t len = packet->payloadLen;
    outBuf[1] = packet->destId;
    outBuf[2] = packet->sourceId;
    // The length is split over up to three bytes. With protocol 2 and 70000 bytes (0x11170), this
    // byte is 0x21, the next 0x70 and the long form's extra byte 0x11.
    outBuf[3] = static_cast<uint8_t>((packet->priority << 6) | (packet->protocolId << 4) |
                                     ((len >> 8) & 0x0F));
    outBuf[4] = static_cast<uint8_t>(len & 0xFF);
    if (packet->protocolId == kProtocolLong) {
        outBuf[5] = static_cast<uint8_t>((len >> 12) & 0xFF);
    }
    const uint32_t headerLen = HeaderLength(packet->protocolId);
    std::memcpy(outBuf + headerLen, packet->payload, len);

    uint8_t checksum = 0;
    ComputeChecksum(outBuf + 1, headerLen - 1 + len, &checksum);
    outBuf[headerLen + len] = checksum;
    outBuf[0] = lrcp::kStartMarker;
    *outLen = headerLen + len + 1;
    return LIREX_RC_SUCCESS;
}

// Subtracts each byte from the value already in *checksum, modulo 256. The caller must therefore
// set it to 0 first, and may sum header and payload in separate calls, as the parser does. From 0,
// the bytes 0x10 and 0x20 give 0xD0.
int32_t CLrcpMsgHandler::ComputeChecksum(const uint8_t* bytes, uint32_t count, uint8_t* checksum)
{
    if (bytes == nullptr || checksum == nullptr) {
        TraceHook("<ERROR> %s :Invalid argument\n", "CLrcpMsgHandler::ComputeChecksum");
        return LIREX_RC_INVALID_ARG;
    }
    uint8_t value = *checksum;
    for (uint32_t i = 0; i < count; ++i) {
        value = static_cast<uint8_t>(value - bytes[i]);
    }
    *checksum = value;
    return LIREX_RC_SUCCESS;
}

void CLrcpMsgHandler::DropPayload()
{
    delete[] m_Packet.payload;
    m_Packet.payload = nullptr;
}

// Also throws away the set-aside bytes. ParseBytes calls this whenever it starts looking for a
// marker, so bytes still to be searched must not be in m_Rescan at that point.
void CLrcpMsgHandler::ResetParser()
{
    m_Rescan.clear();
    DropPayload();
    m_Packet = LrcpPacket{};
    m_PayloadIdx = 0;
    m_HeaderIdx = 0;
    m_Checksum = 0;
    m_State = SEEK_START;
}

// Returns 0 for one complete packet, with *consumed just behind it, so the caller goes on from
// there. Any other result for valid arguments means that all of `buf` was taken and more input is
// needed. A 30-byte read holding two 12-byte packets and 6 bytes of a third gives 0 with 12, 0
// with 12, then nonzero with 6.
int32_t CLrcpMsgHandler::ParsePacket(const uint8_t* buf, uint32_t len, LrcpPacket* out,
                                     uint32_t* consumed)
{
    if (consumed != nullptr) {
        *consumed = 0;
    }
    if (out == nullptr || (buf == nullptr && len != 0)) {
        TraceHook("<ERROR> %s :Invalid argument \n", "CLrcpMsgHandler::ParsePacket");
        return LIREX_RC_INVALID_ARG;
    }
    uint32_t offset = 0;
    for (;;) {
        if (!m_Rescan.empty()) {
            // Set-aside bytes came before the rest of `buf`: search them
            // first. A rescan of them may set aside a shorter tail again.
            std::vector<uint8_t> again = std::move(m_Rescan);
            m_Rescan.clear();
            uint32_t used = 0;
            const int32_t rc = ParseBytes(again.data(), static_cast<uint32_t>(again.size()), out, &used);
            // The unread rest goes behind whatever ParseBytes has just set aside, which keeps the
            // bytes in the order they arrived.
            m_Rescan.insert(m_Rescan.end(), again.begin() + used, again.end());
            if (rc == 0) {
                // The packet came from set-aside bytes, so this counts only what was read of
                // `buf`, which can be 0.
                if (consumed != nullptr) {
                    *consumed = offset;
                }
                return 0;
            }
            continue;
        }
        // Checked after the set-aside bytes, so a call with no new input can still deliver a
        // packet from them.
        if (offset >= len) {
            if (consumed != nullptr) {
                *consumed = len;
            }
            return LIREX_RC_FAILURE;
        }
        uint32_t used = 0;
        const int32_t rc = ParseBytes(buf + offset, len - offset, out, &used);
        offset += used;
        if (rc != kRescan) {
            if (consumed != nullptr) {
                *consumed = rc == 0 ? offset : len;
            }
            return rc;
        }
    }
}

int32_t CLrcpMsgHandler::ParseBytes(const uint8_t* buf, uint32_t len, LrcpPacket* out, uint32_t* consumed)
{
    *consumed = 0;
    m_pBuf = buf;
    m_BufLen = len;
    m_BufIdx = 0;

    int32_t result = LIREX_RC_FAILURE;
    bool completed = false;
    while (m_BufIdx < m_BufLen && !completed) {
        switch (m_State) {
        case SEEK_START:
            // Clears the checksum and header position of the last packet, since both are built up
            // step by step from 0.
            ResetParser();
            while (m_BufIdx < m_BufLen) {
                if (m_pBuf[m_BufIdx++] == lrcp::kStartMarker) {
                    m_State = READ_HEADER;
                    break;
                }
            }
            break;

        case READ_HEADER: {
            const int32_t rc = ParseHeader();
            if (rc == 0) {
                m_PayloadIdx = 0;
                m_State = READ_PAYLOAD;
            } else if (rc == LIREX_RC_INCOMPLETE) {
                // Every remaining byte went into the header.
                *consumed = len;
                return LIREX_RC_INCOMPLETE;
            } else {
                TraceHook("<ERROR> %s :Valid header not found in buffer\n",
                          "CLrcpMsgHandler::ParsePacket");
                // m_BufIdx still points at the first header byte taken from
                // this buffer: the marker search resumes there, unless a
                // marker among the header bytes of earlier buffers has
                // already begun the next header.
                m_State = rc == kNextHeaderBegun ? READ_HEADER : SEEK_START;
            }
            break;
        }

        case READ_PAYLOAD: {
            const int32_t rc = ParsePayload();
            if (rc == 0) {
                // If the payload ends exactly with the buffer, the loop stops here with
                // LIREX_RC_FAILURE. Nothing is lost: the state is kept, and the next call begins
                // with the checksum byte.
                m_State = CHECK_CHECKSUM;
            } else if (rc == LIREX_RC_INCOMPLETE) {
                *consumed = len;
                return LIREX_RC_INCOMPLETE;
            } else {
                m_State = SEEK_START;
            }
            break;
        }

        case CHECK_CHECKSUM: {
            // Continues from the header's checksum, which ParseHeader left in m_Checksum.
            ComputeChecksum(m_Packet.payload, m_Packet.payloadLen, &m_Checksum);
            const uint8_t received = m_pBuf[m_BufIdx];
            if (received == m_Checksum) {
                *out = m_Packet;
                m_Packet.payload = nullptr;  // ownership went to `out`
                result = 0;
                completed = true;
            } else {
                TraceHook("<ERROR> %s :Invalid checksum : Expected = 0x%02X, Calculated = 0x%02X, "
                          "m_BufIdx = %d\n",
                          "CLrcpMsgHandler::ParsePacket", received, m_Checksum,
                          static_cast<int>(m_BufIdx));
                // A wrong checksum may mean that the marker was an ordinary data byte and a real
                // packet starts inside what was taken for this one. Only the short forms are
                // searched again; a long packet is dropped whole and the search goes on behind it.
                const bool rescan = m_Packet.protocolId != kProtocolLong;
                if (rescan) {
                    // Everything behind this packet's marker: its header,
                    // payload and checksum byte.
                    m_Rescan.assign(m_Header, m_Header + HeaderLength(m_Packet.protocolId) - 1);
                    // With a 3-byte payload, 4 header bytes, 3 payload bytes and the checksum byte
                    // make 8 set aside. The marker is left out, so each new search covers fewer
                    // bytes and the repetition ends.
                    m_Rescan.insert(m_Rescan.end(), m_Packet.payload, m_Packet.payload + m_Packet.payloadLen);
                    m_Rescan.push_back(received);
                }
                // Has to follow the copy into m_Rescan, which reads the payload.
                DropPayload();
                if (rescan) {
                    ++m_BufIdx;
                    m_State = SEEK_START;
                    *consumed = m_BufIdx;
                    // Leaves the loop at once: another pass through SEEK_START would reset the
                    // parser and lose the bytes just set aside. ParsePacket moves them out before
                    // it calls again.
                    return kRescan;
                }
            }
            ++m_BufIdx;
            m_State = SEEK_START;
            break;
        }

        default:
            m_State = SEEK_START;
            break;
        }
    }
    *consumed = m_BufIdx;
    return result;
}

// Gathers the five bytes behind the marker, over several buffers if need be: with 2 already held,
// it takes up to 3 more. m_BufIdx moves only when the header is accepted, so after a rejection
// this buffer's bytes are searched again.
int32_t CLrcpMsgHandler::ParseHeader()
{
    const uint32_t earlier = m_HeaderIdx;  // header bytes of earlier buffers
    const uint32_t n = std::min(m_BufLen - m_BufIdx, 5u - m_HeaderIdx);
    std::memcpy(m_Header + m_HeaderIdx, m_pBuf + m_BufIdx, n);
    m_HeaderIdx += n;
    if (m_HeaderIdx < 5) {
        return LIREX_RC_INCOMPLETE;
    }
    m_HeaderIdx = 0;

    const uint8_t flags = m_Header[2];
    // Flags from 0x40 up would mean a nonzero priority, and both bits of 0x30 a protocol id of 3;
    // neither is accepted.
    if (m_Header[0] != lrcp::kHostId || !IsKnownSource(m_Header[1]) || flags >= 0x40 ||
        (flags & 0x30) == 0x30) {
        // The search for the next marker resumes behind the rejected one.
        // Bytes this header took from earlier buffers are not in this one:
        // search them here, so that a packet is found wherever the reads
        // were cut.
        for (uint32_t k = 0; k < earlier; ++k) {
            if (m_Header[k] == lrcp::kStartMarker) {
                // Keeps only the bytes behind the marker found. With 4 earlier bytes and a marker
                // at k = 1, the last 2 move to the front. The count shrinks each time, so repeated
                // rejections come to an end. The checksum is still 0 here, so the new header needs
                // no reset.
                m_HeaderIdx = earlier - k - 1;
                std::memmove(m_Header, m_Header + k + 1, m_HeaderIdx);
                return kNextHeaderBegun;
            }
        }
        return LIREX_RC_FAILURE;
    }
    const uint8_t protocolId = static_cast<uint8_t>((flags >> 4) & 0x03);
    m_Packet.destId = lrcp::kHostId;
    m_Packet.sourceId = m_Header[1];
    m_Packet.priority = 0;
    m_Packet.protocolId = protocolId;
    // Puts the length back together as EncodePacket split it. A short header with flags 0x03 and
    // low byte 0xE8 gives 768 + 232 = 1000.
    m_Packet.payloadLen = (protocolId == kProtocolLong ? uint32_t{m_Header[4]} << 12 : 0u) +
                          (uint32_t{flags & 0x0Fu} << 8) + m_Header[3];

    ComputeChecksum(m_Header, HeaderLength(protocolId) - 1, &m_Checksum);
    // Five bytes are always gathered; with the short header the fifth is
    // already payload (or the checksum) and stays in the buffer. It always
    // comes from this call's buffer, since n is at least 1.
    m_BufIdx += protocolId == kProtocolLong ? n : n - 1;
    return LIREX_RC_SUCCESS;
}

// A non-null payload marks an allocation already made, so later calls carry on at m_PayloadIdx. A
// length of 0 also succeeds: nothing is copied, and the byte at m_BufIdx is left for the checksum
// step.
int32_t CLrcpMsgHandler::ParsePayload()
{
    if (m_Packet.payload == nullptr) {
        // The length is at most 1,048,575 (20 bits): a damaged header can
        // never make the parser allocate more than one largest packet.
        m_Packet.payload = new (std::nothrow) uint8_t[m_Packet.payloadLen];
        if (m_Packet.payload == nullptr) {
            TraceHook("\n<ERROR> %s :Error allocating memory for payload\n",
                      "CLrcpMsgHandler::ParsePayload");
            return LIREX_RC_FAILURE;
        }
    }
    const uint32_t n = std::min(m_BufLen - m_BufIdx, m_Packet.payloadLen - m_PayloadIdx);
    std::memcpy(m_Packet.payload + m_PayloadIdx, m_pBuf + m_BufIdx, n);
    m_PayloadIdx += n;
    if (m_PayloadIdx < m_Packet.payloadLen) {
        return LIREX_RC_INCOMPLETE;
    }
    m_BufIdx += n;
    m_PayloadIdx = 0;
    return LIREX_RC_SUCCESS;
}
