// Command transactions: payload encoding, sending, waiting for the reply
// and checking it.

#include "comm/transactions.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/library_context.h"
#include "base/log.h"
#include "base/sync_object.h"
#include "base/trace.h"
#include "comm/LrcpPacket.h"
#include "comm/transport.h"
#include "platform/time_limits.h"

namespace {

constexpr uint16_t kReplyCapacity = 4096;

// One transaction at a time owns the link from its send to its reply: the
// reply queue, the handler's send buffer and the sequence counter are
// shared, and replies are matched only by sequence number.
std::mutex& TransactionMutex()
{
    static std::mutex mutex;
    return mutex;
}

AlcParam MakeValue(int32_t type, uint64_t value)
{
    AlcParam p{};
    p.type = type;
    p.value = value;
    return p;
}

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
        uint32_t bits;
        std::memcpy(&bits, &param.floatValue, sizeof bits);
        WriteLittleEndian(out, bits, 4);
        break;
    }
    case ALC_PARAM_BUFFER:
        if (size > 0) {
            std::memcpy(out, param.buffer->data, size);
        }
        break;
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
    char byte[4];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x ", data[i]);
        text += byte;
    }
    return text;
}

// Builds the payload (4 header bytes, then the parameters) and sends it.
int32_t SendCommand(uint8_t commandId, const AlcParam* params, int32_t count, uint8_t destId,
                    const char* name)
{
    uint32_t size = 4;
    if (params != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            size += AlcParamSize(params[i]);
        }
    }
    // The payload length travels in 16 bits; a larger payload would be
    // cut short on the wire. (The packet encoder refuses more than 4095.)
    if (size > 0xFFFF) {
        return -6;
    }
    std::unique_ptr<uint8_t[]> payload(new (std::nothrow) uint8_t[size]());
    if (!payload) {
        TraceHook("<ERROR> %s :Error allocating memory for send payload\n", name);
        return -1;
    }
    payload[3] = commandId;
    uint32_t offset = 4;
    if (params != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            offset += EncodeParam(params[i], payload.get() + offset);
        }
    }
    return KrSendMsg(commandId, payload.get(), static_cast<uint16_t>(size), destId);
}

int32_t WaitForReply(uint8_t** reply, uint16_t* replyLen)
{
    if (reply != nullptr && replyLen != nullptr) {
        *replyLen = kReplyCapacity;
        return GetReply(reply, replyLen);
    }
    const int32_t rc = GetAck();
    TraceHook("<INFO> %s :GetAck returned %d\n", "AlcSendCommandParamsGetReply", rc);
    return rc;
}

}  // namespace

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

AlcParam AlcBufferParam(const AlcBuffer* buffer)
{
    AlcParam p{};
    p.type = ALC_PARAM_BUFFER;
    p.buffer = buffer;
    return p;
}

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

int32_t AlcSendCommandParamsGetReply(uint8_t commandId, const AlcParam* params, int32_t count,
                                     uint8_t** reply, uint16_t* replyLen, uint8_t destId)
{
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (replyLen != nullptr) {
        *replyLen = 0;
    }
    std::lock_guard transaction(TransactionMutex());
    const int32_t rc = SendCommand(commandId, params, count, destId, "AlcSendCommandParamsGetReply");
    if (rc != 0) {
        return rc;
    }
    return WaitForReply(reply, replyLen);
}

int32_t GetReply(uint8_t** reply, uint16_t* replyLen)
{
    if (reply == nullptr || replyLen == nullptr) {
        return -6;
    }
    const uint16_t capacity = *replyLen;
    auto* buffer = new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity]();
    *reply = buffer;
    if (buffer == nullptr) {
        return -1;
    }
    LrcpPacket packet;
    packet.payload = buffer;
    packet.payloadLen = capacity;
    int32_t rc = KrRemoveMsg(&packet, lirex::limits::time_limits().reply_attempts.load());
    if (rc != 0) {
        // Nothing was received: the header fields read 0 and the length
        // shows the capacity.
        const uint8_t* keep = packet.payload;
        packet = LrcpPacket{};
        packet.payload = const_cast<uint8_t*>(keep);
        packet.payloadLen = capacity;
    }

    if (krel::log::enabled(krel::log::Level::Payload)) {
        std::string text = "ret:" + std::to_string(rc) + "\n";
        char header[160];
        std::snprintf(header, sizeof header,
                      "sourceId: %d, destId:%d, priority:%d, protocolId:%d, payloadLen:%d\n", packet.sourceId,
                      packet.destId, packet.priority, packet.protocolId, static_cast<int>(packet.payloadLen));
        text += header;
        text += "reply payload:\n";
        text += HexBytes(buffer, std::min<uint32_t>(packet.payloadLen, capacity));
        text += "\n";
        krel::log::write(krel::log::Level::Payload, text);
    }

    if (rc == 0) {
        if (packet.payloadLen > capacity) {
            TraceHook("<ERROR> : %s Reply payload length is greater than the allocated payload\n", "GetReply");
            return -1;
        }
        rc = ValidateReply(packet);
        if (rc == 0 || rc == 1) {
            *replyLen = static_cast<uint16_t>(packet.payloadLen);
        }
    }
    return rc;
}

int32_t GetAck()
{
    uint8_t* reply = nullptr;
    uint16_t length = kReplyCapacity;
    const int32_t rc = GetReply(&reply, &length);
    delete[] reply;
    return rc;
}

int32_t ValidateReply(LrcpPacket packet)
{
    static const char* const kName = "ValidateReply";
    if ((packet.destId != 2 && packet.destId != 3) || packet.priority != 0 || packet.protocolId > 1) {
        TraceHook("<ERROR> %s :Invalid device id or priority", kName);
        return -1;
    }
    if (packet.payload == nullptr || packet.payloadLen < 3) {
        TraceHook("<ERROR> %s :Invalid source or destination FID.\n", kName);
        return -1;
    }
    const uint8_t id = packet.payload[0];
    if (id != packet.payload[1] || (id != 0x1D && id != 0x09 && id != 0x29)) {
        TraceHook("<ERROR> %s :Invalid source or destination FID.\n", kName);
        return -1;
    }
    if (packet.protocolId == 0) {
        return 0;
    }
    const uint8_t flags = packet.payload[2] >> 6;
    if (flags == 0 || flags == 3) {
        TraceHook("<ERROR> %s :Invalid flag bits.\n", kName);
        return -1;
    }
    if (flags == 2) {
        TraceHook("<ERROR> %s :Nack received from device.\n", kName);
        return 1;
    }
    GlobalLock lock;
    const CLibraryContext* context = LibraryContext();
    if (context == nullptr || (packet.payload[2] & 0x3F) != context->sequence) {
        TraceHook("<ERROR> %s :Invalid sequence number\n", kName);
        return -1;
    }
    return 0;
}

int32_t AlcMCUSendCommandParamsGetReply(uint8_t commandId, const AlcParam*, int32_t, uint8_t** reply,
                                        uint16_t* replyLen, uint8_t destId)
{
    if (reply != nullptr) {
        *reply = nullptr;
    }
    if (replyLen != nullptr) {
        *replyLen = 0;
    }
    // The MCU path wraps the command in an escape byte and carries no
    // parameters.
    uint8_t payload[5] = {0, 0, 0, 0xF0, commandId};
    std::lock_guard transaction(TransactionMutex());
    const int32_t rc = KrSendMsg(commandId, payload, sizeof payload, destId);
    if (rc != 0) {
        return rc;
    }
    return WaitForReply(reply, replyLen);
}

int32_t AlcDrawText(uint8_t value, const char* text, uint32_t a, uint32_t b, uint32_t c)
{
    if (text == nullptr) {
        return -6;
    }
    const size_t length = strnlen(text, 1009);
    if (length > 1008) {
        return -6;
    }
    const AlcBuffer buffer{reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length)};
    const AlcParam params[] = {AlcUInt8(value), AlcUInt16(static_cast<uint16_t>(length)), AlcUInt32(a),
                               AlcUInt32(b), AlcUInt32(c), AlcBufferParam(&buffer)};
    return AlcSendCommandParamsGetReply(0x2D, params, 6, nullptr, nullptr, 0);
}

int32_t AlcGetTextBoxInfo(const char* text, uint16_t* width, uint16_t* height)
{
    if (text == nullptr || width == nullptr || height == nullptr) {
        return -6;
    }
    const size_t length = strnlen(text, 1009);
    if (length > 1008) {
        return -6;
    }
    const AlcBuffer buffer{reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(length)};
    const AlcParam params[] = {AlcBufferParam(&buffer)};
    uint8_t* reply = nullptr;
    uint16_t replyLen = 0;
    const int32_t rc = AlcSendCommandParamsGetReply(0x2E, params, 1, &reply, &replyLen, 0);
    std::unique_ptr<uint8_t[]> owned(reply);
    if (rc != 0 && rc != 1) {
        return rc;
    }
    if (replyLen < 8) {
        return -1;
    }
    *width = static_cast<uint16_t>(reply[4] | (reply[5] << 8));
    *height = static_cast<uint16_t>(reply[6] | (reply[7] << 8));
    return rc;
}

int32_t AlcSendImageCommandGeneric(uint8_t commandId, const uint8_t* data, uint32_t size,
                                   AlcProgressCallback progress, void* user)
{
    static const char* const kName = "AlcSendImageCommandGeneric";
    if (data == nullptr || size == 0) {
        return -6;
    }
    // Chunk boundaries: the first chunk carries the first 4 bytes, the
    // rest follow in chunks of at most 2548 bytes.
    constexpr uint32_t kFirstChunk = 4;
    constexpr uint32_t kChunk = 2548;
    std::vector<std::pair<uint32_t, uint32_t>> chunks;
    uint32_t offset = std::min(kFirstChunk, size);
    chunks.emplace_back(0, offset);
    while (offset < size) {
        const uint32_t length = std::min(kChunk, size - offset);
        chunks.emplace_back(offset, length);
        offset += length;
    }
    const uint32_t maxIndex = static_cast<uint32_t>(chunks.size() - 1);
    uint32_t sent = 0;
    for (uint32_t index = 0; index <= maxIndex; ++index) {
        const auto [start, length] = chunks[index];
        const AlcBuffer buffer{data + start, length};
        const AlcParam params[] = {AlcUInt32(index), AlcUInt32(maxIndex), AlcBufferParam(&buffer)};
        TraceHook("\n\nSending data with curIndex %d, maxIndex %d, size %d\n", static_cast<int>(index),
                  static_cast<int>(maxIndex), static_cast<int>(length));
        uint8_t shown[20] = {};
        std::memcpy(shown, data + start, std::min<uint32_t>(length, sizeof shown));
        TraceHook("Payload - %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x, %x\n",
                  shown[0], shown[1], shown[2], shown[3], shown[4], shown[5], shown[6], shown[7], shown[8],
                  shown[9], shown[10], shown[11], shown[12], shown[13], shown[14], shown[15], shown[16],
                  shown[17], shown[18], shown[19]);
        int32_t rc = -1;
        for (int attempt = 0; attempt < 10; ++attempt) {
            std::lock_guard transaction(TransactionMutex());
            rc = SendCommand(commandId, params, 3, 0, kName);
            if (rc != 0) {
                TraceHook("<ERROR> :%s Error sending command\n", kName);
                return rc;
            }
            rc = GetAck();
            if (rc == 0) {
                break;
            }
            TraceHook("<ERROR> :%s :Didn't get an ACK\n", kName);
            if (rc == -8) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        if (rc != 0) {
            return rc;
        }
        sent += length;
        if (progress != nullptr && progress(sent, size, user) == -8) {
            return -8;
        }
    }
    return 0;
}
