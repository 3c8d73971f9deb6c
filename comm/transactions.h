#pragma once

#include <cstdint>

// Command transactions: typed parameters packed into a command payload,
// sent through the transport, the reply awaited, checked and handed back.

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

// Sends command `commandId` with `params` to `destId` (0 control processor,
// 3 MCU) and waits for the reply. With both `reply` and `replyLen` given, a
// reply buffer that the caller frees with delete[] comes back on 0 and 1
// (and possibly on errors). Returns 0, 1 (NACK) or an error code.
// Transactions from several threads are serialised from send to reply.
int32_t AlcSendCommandParamsGetReply(uint8_t commandId, const AlcParam* params, int32_t count,
                                     uint8_t** reply, uint16_t* replyLen, uint8_t destId);

// Waits for one reply (capacity on entry in *replyLen) and checks it.
int32_t GetReply(uint8_t** reply, uint16_t* replyLen);
// Waits for one reply, checks it and discards it.
int32_t GetAck();

struct LrcpPacket;
// 0, 1 (NACK) or -1.
int32_t ValidateReply(LrcpPacket packet);

// Commands that no export reaches.
int32_t AlcMCUSendCommandParamsGetReply(uint8_t commandId, const AlcParam* params, int32_t count,
                                        uint8_t** reply, uint16_t* replyLen, uint8_t destId);
int32_t AlcDrawText(uint8_t value, const char* text, uint32_t a, uint32_t b, uint32_t c);
int32_t AlcGetTextBoxInfo(const char* text, uint16_t* width, uint16_t* height);
// Progress callback: (sent bytes, total bytes); returning -8 cancels.
using AlcProgressCallback = int32_t (*)(uint32_t sent, uint32_t total, void* user);
int32_t AlcSendImageCommandGeneric(uint8_t commandId, const uint8_t* data, uint32_t size,
                                   AlcProgressCallback progress, void* user);
