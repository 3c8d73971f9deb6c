// Command transactions: payload encoding, sending, waiting for the reply
// and checking it.

#include "comm/transactions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/log.h"
#include "base/trace.h"
#include "comm/LrcpPacket.h"
#include "comm/transport.h"
#include "comm/transport_slots.h"
#include "lirex/lirex.h"
#include "platform/time_limits.h"

namespace {

// Zero-initialises the whole parameter first, then sets the 64-bit member of the union; the
// integer constructors below all go through here.
AlcParam MakeValue(int32_t type, uint64_t value)
{
    AlcParam p{};
    p.type = type;
    p.value = value;
    return p;
}

// Emits the low `bytes` bytes, least significant first, whatever the host's byte order: 0x1234
// with 2 bytes becomes 34 12. Higher bits are dropped, and 0 bytes writes nothing.
void WriteLittleEndian(uint8_t* out, uint64_t value, uint32_t bytes)
{
    for (uint32_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Writes one parameter at `out`; returns the bytes written.
uint32_t EncodeParam(const AlcParam& param, uint8_t* out)
{
    const uint32_t size = AlcParamSize(param);
    switch (param.type) {
    case ALC_PARAM_FLOAT: {
        // The float's bit pattern is copied out with memcpy, as a pointer cast would break the
        // aliasing rules. 1.0f has the bits 0x3F800000 and is written as 00 00 80 3f.
        uint32_t bits;
        std::memcpy(&bits, &param.floatValue, sizeof bits);
        WriteLittleEndian(out, bits, 4);
        break;
    }
    case ALC_PARAM_BUFFER:
        // A size above 0 also proves that `buffer` and its `data` are not null, because
        // AlcParamSize reports 0 for either.
        if (size > 0) {
            std::memcpy(out, param.buffer->data, size);
        }
        break;
    // Covers the integer types, and also unknown type codes, whose size of 0 makes the write do
    // nothing.
    default:
        WriteLittleEndian(out, param.value, size);
        break;
    }
    return size;
}

std::string HexBytes(const uint8_t* data, uint32_t length)
{
    std::string text;
    text.reserve(length * 3 + 1);
    // Two hex digits, the space and the terminating NUL; each byte therefore adds three characters
    // to the text.
    char byte[4];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x ", data[i]);
        text += byte;
    }
    return text;
}

// Builds the payload (4 header bytes, then the parameters) and sends it
// over `link`.
int32_t SendCommand(transport::LinkSet& links, transport::Link* link, AlcCommand command, const AlcParam* params, int32_t count,
                    uint8_t destId)
{
    // The first pass only measures: an AlcUInt8 and an AlcUInt16 give 4 + 1 + 2 = 7. The second
    // pass below must advance by the same sizes, which holds because EncodeParam also takes them
    // from AlcParamSize. Buffers must stay unchanged between the two passes.
    uint32_t size = 4;
    if (params != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            size += AlcParamSize(params[i]);
        }
    }
    // The payload length travels in 16 bits; a larger payload would be
    // cut short on the wire. (The packet encoder refuses more than 4095.)
    if (size > 0xFFFF) {
        return LIREX_RC_INVALID_ARG;
    }
    // The trailing () zeroes the array, so payload bytes 0 to 2 are handed to KrSendMsg as 0. The
    // nothrow form turns a failed allocation into a result code instead of an exception.
    std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[size]());
    if (!payload) {
        TraceHook("<ERROR> %s :Error allocating memory for send payload\n", "AlcSendCommandParamsGetReply");
        return LIREX_RC_FAILURE;
    }
    const auto commandId = static_cast<uint8_t>(command);
    payload[3] = commandId;
    uint32_t offset = 4;
    if (params != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            offset += EncodeParam(params[i], payload.get() + offset);
        }
    }
    // The narrowing to 16 bits loses nothing, since sizes above 0xFFFF were refused above.
    return KrSendMsg(links, link, commandId, payload.get(), static_cast<uint16_t>(size), destId);
}

// Prints what GetReply received: the result, the header fields and the
// payload bytes up to `shown`.
void PrintReply(int32_t rc, const LrcpPacket& packet, const uint8_t* bytes, uint32_t shown)
{
    // Leaves before any text is built, so replies cost no formatting while payload logging is off.
    if (!krel::log::enabled(krel::log::Level::Payload)) {
        return;
    }
    std::string text = "ret:" + std::to_string(rc) + "\n";
    char header[160];
    std::snprintf(header, sizeof header,
                  "sourceId: %d, destId:%d, priority:%d, protocolId:%d, payloadLen:%d\n", packet.sourceId,
                  packet.destId, packet.priority, packet.protocolId, static_cast<int>(packet.payloadLen));
    text += header;
    text += "reply payload:\n";
    text += HexBytes(bytes, shown);
    text += "\n";
    krel::log::write(krel::log::Level::Payload, text);
}

}  // namespace

// Signed values pass through the unsigned type of the same width, so they are not sign-extended
// into the 64-bit field: -1 is stored as 0xFF, not as eight 0xFF bytes.
AlcParam AlcInt8(int8_t v) { return MakeValue(ALC_PARAM_INT8, static_cast<uint8_t>(v)); }
AlcParam AlcInt16(int16_t v) { return MakeValue(ALC_PARAM_INT16, static_cast<uint16_t>(v)); }
AlcParam AlcInt32(int32_t v) { return MakeValue(ALC_PARAM_INT32, static_cast<uint32_t>(v)); }
AlcParam AlcUInt8(uint8_t v) { return MakeValue(ALC_PARAM_UINT8, v); }
AlcParam AlcUInt16(uint16_t v) { return MakeValue(ALC_PARAM_UINT16, v); }
AlcParam AlcUInt32(uint32_t v) { return MakeValue(ALC_PARAM_UINT32, v); }

AlcParam AlcFloat(float v)
{
    AlcParam p{};
    p.type = ALC_PARAM_FLOAT;
    p.floatValue = v;
    return p;
}

// Stores only the pointer. The AlcBuffer and the bytes it refers to must outlive the transaction
// that encodes them.
AlcParam AlcBufferParam(const AlcBuffer* buffer)
{
    AlcParam p{};
    p.type = ALC_PARAM_BUFFER;
    p.buffer = buffer;
    return p;
}

// Both the measuring pass and the encoder rely on this size. A null buffer, null data or an
// unknown type counts as 0 bytes, so such a parameter vanishes from the payload without an error.
uint32_t AlcParamSize(const AlcParam& param)
{
    switch (param.type) {
    case ALC_PARAM_INT8:
    case ALC_PARAM_UINT8:
        return 1;
    case ALC_PARAM_INT16:
    case ALC_PARAM_UINT16:
        return 2;
    case ALC_PARAM_INT32:
    case ALC_PARAM_UINT32:
    case ALC_PARAM_FLOAT:
        return 4;
    case ALC_PARAM_BUFFER:
        return (param.buffer != nullptr && param.buffer->data != nullptr) ? param.buffer->length : 0;
    default:
        return 0;
    }
}

int32_t AlcSendCommandParamsGetReply(transport::LinkSet& links, AlcCommand command, const AlcParam* params,
                                     int32_t count, AlcReply* reply, uint8_t destId)
{
    // Cleared before anything can fail, so a reply object that is used again never shows the
    // previous command's bytes or length.
    if (reply != nullptr) {
        *reply = AlcReply();
    }
    std::lock_guard transaction(links.TransactionMutex());
    // The one link of this transaction: its drain, send and reply waits
    // all use it, whatever other threads open or close meanwhile.
    const std::shared_ptr<transport::Link> link = links.Active();
    int32_t rc = SendCommand(links, link.get(), command, params, count, destId);
    // Read while the transaction mutex is still held, so no other transaction on these links can
    // send between this command and the read.
    const uint8_t sequence = links.Sequence();
    if (rc == LIREX_RC_SUCCESS) {
        if (reply != nullptr) {
            rc = GetReply(link.get(), *reply, sequence);
        } else {
            rc = GetAck(link.get(), sequence);
            TraceHook("<INFO> %s :GetAck returned %d\n", "AlcSendCommandParamsGetReply", rc);
        }
    }
    // After a timeout or another failure the answer may still be on its way, so the link is told
    // to expect it. A NACK is itself the answer, so nothing is left to wait for.
    if (rc != LIREX_RC_SUCCESS && rc != LIREX_RC_NACK && link) {
        transport::ExpectLateReply(*link);
    }
    return rc;
}

int32_t GetReply(transport::Link* link, AlcReply& reply, uint8_t sequence)
{
    constexpr uint16_t capacity = AlcReply::kCapacity;
    // A reply to an earlier command that arrives after the drain is not
    // this command's answer: it is dropped, and the wait goes on within
    // the same number of queue waits.
    const int32_t attempts = lirex::limits::time_limits().reply_attempts.load();
    LrcpPacket packet;
    packet.payload = reply.Buffer();
    packet.payloadLen = capacity;
    // With no positive attempt count the loop below does not run, and the count goes to
    // KrRemoveMsg as it is. Otherwise this is only a starting value, which the first pass
    // overwrites.
    int32_t rc = attempts > 0 ? LIREX_RC_TIMEOUT : KrRemoveMsg(link, &packet, attempts);
    for (int32_t left = attempts; left > 0; --left) {
        // Rebuilt for each wait, because `payloadLen` is the capacity on entry but the received
        // length afterwards; a dropped 8-byte reply would otherwise leave room for only 8 bytes.
        packet = LrcpPacket{};
        packet.payload = reply.Buffer();
        packet.payloadLen = capacity;
        rc = KrRemoveMsg(link, &packet, 1);
        if (rc == LIREX_RC_TIMEOUT) {
            continue;
        }
        if (rc != LIREX_RC_SUCCESS || !AnswersAnEarlierCommand(packet, sequence)) {
            break;
        }
        TraceHook("<ERROR> %s :Invalid sequence number\n", "ValidateReply");
        TraceHook("<INFO> %s :Dropped a reply to an earlier command\n", "GetReply");
        // Wipes the dropped reply, so a shorter one that follows still reads zero past its end.
        std::memset(reply.Buffer(), 0, capacity);
        // If this was the last attempt, the caller sees a timeout rather than the success of the
        // dropped packet.
        rc = LIREX_RC_TIMEOUT;
    }
    if (rc != LIREX_RC_SUCCESS) {
        // Nothing was received: the header fields read 0 and the length
        // shows the capacity.
        packet = LrcpPacket{};
        packet.payloadLen = capacity;
    }
    PrintReply(rc, packet, reply.Data(), std::min<uint32_t>(packet.payloadLen, capacity));

    if (rc == LIREX_RC_INVALID_ARG) {
        // The result stays the reply queue's, but the fault is the
        // module's, not the caller's.
        TraceHook("<ERROR> %s :The module's reply does not fit the %d-byte reply buffer\n", "GetReply",
                  static_cast<int>(capacity));
        return rc;
    }
    if (rc == LIREX_RC_SUCCESS) {
        if (packet.payloadLen > capacity) {
            TraceHook("<ERROR> : %s Reply payload length is greater than the allocated payload\n", "GetReply");
            return LIREX_RC_FAILURE;
        }
        rc = ValidateReply(packet, sequence);
        // ValidateReply accepts 3 bytes, but the status is at offset 3, so at least 4 are needed.
        // This applies to a NACK too, which then becomes a failure.
        if ((rc == LIREX_RC_SUCCESS || rc == LIREX_RC_NACK) && packet.payloadLen < AlcReply::kStatusOffset + 1) {
            // Without its status byte a reply says nothing, least of all
            // that the command succeeded.
            TraceHook("<ERROR> %s :Reply of %d bytes has no status byte\n", "GetReply",
                      static_cast<int>(packet.payloadLen));
            rc = LIREX_RC_FAILURE;
        }
        // A NACK also publishes its length, so the caller can read the status that came with it.
        if (rc == LIREX_RC_SUCCESS || rc == LIREX_RC_NACK) {
            reply.SetLength(static_cast<uint16_t>(packet.payloadLen));
        }
    }
    return rc;
}

int32_t GetAck(transport::Link* link, uint8_t sequence)
{
    // The temporary reply gives GetReply a full-size buffer, so an acknowledgement passes the same
    // checks, the status byte included, before its contents are discarded.
    AlcReply reply;
    return GetReply(link, reply, sequence);
}

bool AnswersAnEarlierCommand(const LrcpPacket& packet, uint8_t sequence)
{
    // Packets without a usable sequence field yield false, so GetReply stops waiting and lets
    // ValidateReply judge them instead of dropping them.
    if (packet.protocolId != 1 || packet.payload == nullptr || packet.payloadLen < 3) {
        return false;
    }
    // Byte 2 holds the flags in its top two bits and the sequence in the low six. 0x47 means flags
    // 1, sequence 7: an earlier command's answer if the current sequence is 5.
    const uint8_t flags = packet.payload[2] >> 6;
    if (flags != 1 && flags != 2) {
        return false;
    }
    return (packet.payload[2] & 0x3F) != sequence;
}

// The checks run from the packet header inwards, and the length is tested before any payload byte
// is read.
int32_t ValidateReply(const LrcpPacket& packet, uint8_t sequence)
{
    static const char* const kName = "ValidateReply";
    if ((packet.destId != 2 && packet.destId != 3) || packet.priority != 0 || packet.protocolId > 1) {
        TraceHook("<ERROR> %s :Invalid device id or priority", kName);
        return LIREX_RC_FAILURE;
    }
    if (packet.payload == nullptr || packet.payloadLen < 3) {
        TraceHook("<ERROR> %s :Invalid source or destination FID.\n", kName);
        return LIREX_RC_FAILURE;
    }
    const uint8_t id = packet.payload[0];
    if (id != packet.payload[1] || (id != 0x1D && id != 0x09 && id != 0x29)) {
        TraceHook("<ERROR> %s :Invalid source or destination FID.\n", kName);
        return LIREX_RC_FAILURE;
    }
    // Packets with protocolId 0 are accepted here, before the flag and sequence checks, which
    // apply to protocolId 1 only.
    if (packet.protocolId == 0) {
        return LIREX_RC_SUCCESS;
    }
    const uint8_t flags = packet.payload[2] >> 6;
    if (flags == 0 || flags == 3) {
        TraceHook("<ERROR> %s :Invalid flag bits.\n", kName);
        return LIREX_RC_FAILURE;
    }
    // Decided before the sequence comparison, so a NACK is reported whatever number it carries;
    // GetReply's waiting loop has by then dropped those that belong to another sequence.
    if (flags == 2) {
        TraceHook("<ERROR> %s :Nack received from device.\n", kName);
        return LIREX_RC_NACK;
    }
    if ((packet.payload[2] & 0x3F) != sequence) {
        TraceHook("<ERROR> %s :Invalid sequence number\n", kName);
        return LIREX_RC_FAILURE;
    }
    return LIREX_RC_SUCCESS;
}
