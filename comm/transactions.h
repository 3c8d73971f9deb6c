#pragma once

#include <cstdint>
#include <vector>

#include "comm/LrcpPacket.h"

// Command transactions: typed parameters packed into a command payload,
// sent through the transport, the reply awaited, checked and handed back.
// Results are LIREX_RC values.

namespace transport {
struct Link;
class LinkSet;
}

// Command identifiers of the control processor.
enum class AlcCommand : uint8_t {
    SpiPeek = 0x00,
    SpiPoke = 0x01,
    SetSensingState = 0x1B,
    GetSensingState = 0x1C,
    SetSensingDataInterface = 0x1D,
    GetSensingDataInterface = 0x1E,
    SetTofPulsingConfig = 0x1F,
    GetTofPulsingConfig = 0x20,
    SetTofDataFormat = 0x21,
    GetTofDataFormat = 0x22,
    SetTxFallRise = 0x23,
    GetTxFallRise = 0x24,
    SetDOutBScale = 0x25,
    GetDOutBScale = 0x26,
    SetCalData = 0x27,
    GetCalData = 0x28,
};

// Destinations of a command.
enum AlcDestination : uint8_t {
    kAlcControlProcessor = 0,
    kAlcMcu = 3,
};

enum AlcParamType : int32_t {
    ALC_PARAM_INT8 = 1,
    ALC_PARAM_INT16 = 2,
    ALC_PARAM_INT32 = 3,
    ALC_PARAM_UINT8 = 4,
    ALC_PARAM_UINT16 = 5,
    ALC_PARAM_UINT32 = 6,
    ALC_PARAM_FLOAT = 7,
    ALC_PARAM_BUFFER = 8,
};

struct AlcBuffer {
    const uint8_t* data;
    uint32_t length;
};

// One parameter: numeric types hold their value; a buffer points to an
// AlcBuffer. Any other type code adds nothing to the payload.
struct AlcParam {
    int32_t type;
    union {
        uint64_t value;
        float floatValue;
        const AlcBuffer* buffer;
    };
};

AlcParam AlcInt8(int8_t v);
AlcParam AlcInt16(int16_t v);
AlcParam AlcInt32(int32_t v);
AlcParam AlcUInt8(uint8_t v);
AlcParam AlcUInt16(uint16_t v);
AlcParam AlcUInt32(uint32_t v);
AlcParam AlcFloat(float v);
AlcParam AlcBufferParam(const AlcBuffer* buffer);

// Encoded size of one parameter in the payload.
uint32_t AlcParamSize(const AlcParam& param);

// The payload of one reply, owned by whoever holds it. Its storage always
// spans the whole reply capacity and reads zero past the received length,
// so a command that takes its outputs from fixed offsets meets zeros, never
// foreign memory, in a short reply.
class AlcReply {
public:
    static constexpr uint16_t kCapacity = 4096;
    static constexpr uint16_t kStatusOffset = 3;
    // Reply data begins behind the status byte.
    static constexpr uint16_t kDataOffset = 4;

    AlcReply() : m_Bytes(kCapacity, 0) {}

    const uint8_t* Data() const { return m_Bytes.data(); }
    uint16_t Length() const { return m_Length; }
    // The status byte (payload byte 3), signed.
    int8_t Status() const { return static_cast<int8_t>(m_Bytes[kStatusOffset]); }

    // For the receive: the whole capacity, and the length received.
    uint8_t* Buffer() { return m_Bytes.data(); }
    void SetLength(uint16_t length) { m_Length = length < kCapacity ? length : kCapacity; }

private:
    std::vector<uint8_t> m_Bytes;
    uint16_t m_Length = 0;
};

// Sends `command` with `params` to `destId` and waits for the reply over
// the active link of one module's `links`. With `reply` given, the reply
// payload comes back in it on 0 and 1 (and as far as it arrived on
// errors); without it the reply is only checked. Returns 0, 1 (NACK) or an
// error code. Transactions on one module's links are serialised from send
// to reply; another module's run at the same time.
int32_t AlcSendCommandParamsGetReply(transport::LinkSet& links, AlcCommand command, const AlcParam* params,
                                     int32_t count, AlcReply* reply, uint8_t destId);

// Waits on `link` for one reply to the command sent with `sequence` and
// checks it.
int32_t GetReply(transport::Link* link, AlcReply& reply, uint8_t sequence);
// Waits on `link` for one reply, checks it and discards it.
int32_t GetAck(transport::Link* link, uint8_t sequence);

// 0, 1 (NACK) or -1; `sequence` is the one the reply must echo.
int32_t ValidateReply(const LrcpPacket& packet, uint8_t sequence);

// Whether `packet` is an acknowledgement or NACK that carries another
// sequence number than `sequence`, the one of the command being answered:
// the late answer to an earlier command.
bool AnswersAnEarlierCommand(const LrcpPacket& packet, uint8_t sequence);
