#pragma once

#include <cstdint>
#include <vector>

#include "comm/LrcpPacket.h"

// The LRCP codec: encodes one outgoing packet into a caller's buffer and
// reassembles incoming packets from byte buffers of any size. It performs
// no I/O and keeps its parser state from one ParsePacket call to the next,
// so a packet may arrive split over any number of reads.
//
// Results: 0 success, -1 no packet completed, -6 invalid argument or
// packet, -8 the buffer ended inside a header or a payload.
//
// A packet whose checksum fails may have begun with a stray marker that
// swallowed the start of a real packet: the bytes behind that marker are
// searched again (short packets only, so the search costs at most one
// short packet per marker).
//
// Not thread-safe: each communication handler owns one codec and feeds it
// from its reader thread only; EncodePacket keeps no state and may be
// called from any thread.
class CLrcpMsgHandler {
public:
    enum State : int32_t { SEEK_START = 0, READ_HEADER = 1, READ_PAYLOAD = 2, CHECK_CHECKSUM = 3 };

    CLrcpMsgHandler() = default;
    ~CLrcpMsgHandler();
    CLrcpMsgHandler(const CLrcpMsgHandler&) = delete;
    CLrcpMsgHandler& operator=(const CLrcpMsgHandler&) = delete;

    // Writes header, payload and checksum to `outBuf`, which must hold
    // lrcp::kMaxPacketBytes (or at least the packet's size).
    static int32_t EncodePacket(const LrcpPacket* packet, uint8_t* outBuf, uint32_t* outLen);

    // Feeds `len` bytes. On 0, `out` holds one checksum-correct packet and
    // owns its payload (new[], exactly payloadLen bytes). The parse stops
    // behind a completed packet: `consumed` (optional) receives how many
    // bytes of `buf` this call used, so the caller feeds the rest again.
    // On any other result the whole buffer has been used.
    int32_t ParsePacket(const uint8_t* buf, uint32_t len, LrcpPacket* out,
                        uint32_t* consumed = nullptr);

    // Subtracts `count` bytes from the running checksum.
    static int32_t ComputeChecksum(const uint8_t* bytes, uint32_t count, uint8_t* checksum);

    // Back to SEEK_START, dropping any packet being assembled.
    void ResetParser();

    // Bytes of earlier buffers wait to be searched again: a ParsePacket
    // call, even with no new bytes, may still complete a packet.
    bool HasPendingBytes() const { return !m_Rescan.empty(); }

    State CurrentState() const { return static_cast<State>(m_State); }

private:
    // ParseHeader's result for an invalid header with a marker among its
    // bytes from earlier buffers: that marker has begun the next header.
    static constexpr int32_t kNextHeaderBegun = 1;
    // 0 valid, -8 incomplete, -1 invalid, or kNextHeaderBegun.
    int32_t ParseHeader();
    // ParseBytes' result when a checksum failed and the bytes behind the
    // packet's marker were set aside in m_Rescan; `consumed` then ends
    // behind the checksum byte.
    static constexpr int32_t kRescan = 2;
    int32_t ParseBytes(const uint8_t* buf, uint32_t len, LrcpPacket* out, uint32_t* consumed);
    int32_t ParsePayload();
    void DropPayload();

    int32_t m_State = SEEK_START;
    const uint8_t* m_pBuf = nullptr;
    uint32_t m_BufLen = 0;
    uint32_t m_BufIdx = 0;
    uint32_t m_PayloadIdx = 0;
    uint8_t m_Checksum = 0;
    LrcpPacket m_Packet{};
    uint8_t m_Header[5] = {};
    uint32_t m_HeaderIdx = 0;
    std::vector<uint8_t> m_Rescan;
};
