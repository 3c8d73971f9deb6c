// Device commands: each export checks its arguments, runs one command
// transaction to the control processor and turns the reply into its
// result and outputs.

#include <cstring>
#include <initializer_list>

#include "base/exception_boundary.h"
#include "base/library_context.h"
#include "base/trace.h"
#include "comm/transactions.h"
#include "lirex/lirex.h"
#include "api/connections.h"
#include "api/pipeline_hooks.h"

namespace {

constexpr uint32_t kCalBlockMax = 65536;
constexpr uint32_t kCalChunk = 4000;
constexpr size_t kSpiBytes = 7;

bool LibraryOpen(const char* name)
{
    if (LibraryContext() == nullptr) {
        TraceHook("<ERROR> %s :Library not initialized\n", name);
        return false;
    }
    return true;
}

LIREX_RC InvalidArgument(const char* name)
{
    TraceHook("<ERROR> %s: Invalid argument\n", name);
    return LIREX_RC_INVALID_ARG;
}

uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Runs one transaction and the common reply steps. `fill` copies the
// outputs from the reply (for reading exports); `after` runs once the
// command was accepted (the pipeline entry points) and gets the result.
// `answer` is the reply length the outputs are read from (status byte and
// data); a shorter reply fills nothing and fails.
template <typename Fill, typename After>
LIREX_RC Transact(const void* connection, const char* name, AlcCommand command, std::initializer_list<AlcParam> params,
                  uint32_t answer, Fill&& fill, After&& after)
{
    return RunGuarded(name, [&]() -> LIREX_RC {
        // Commands travel over whichever link is open, which for an ended
        // connection's handle may be the link opened after it.
        if (ConnectionEnded(connection)) {
            TraceHook("<ERROR> %s :The connection's link was lost\n", name);
            return LIREX_RC_NOT_CONNECTED;
        }
        AlcReply reply;
        const int32_t rc = AlcSendCommandParamsGetReply(command, params.begin(), static_cast<int32_t>(params.size()),
                                                        &reply, kAlcControlProcessor);
        if (rc != LIREX_RC_SUCCESS && rc != LIREX_RC_NACK) {
            TraceHook("<ERROR> %s :Failed\n", name);
            return rc;
        }
        if (rc == LIREX_RC_NACK) {
            TraceHook("<ERROR> %s :NACK returned\n", name);
        }
        if (const int8_t status = reply.Status(); status != 0) {
            return static_cast<LIREX_RC>(status);
        }
        if (reply.Length() < answer) {
            TraceHook("<ERROR> %s :Reply of %d bytes is shorter than the command's answer of %d\n", name,
                      static_cast<int>(reply.Length()), static_cast<int>(answer));
            return LIREX_RC_FAILURE;
        }
        fill(reply.Data());
        return after(rc);
    });
}

template <typename Fill>
LIREX_RC Transact(const void* connection, const char* name, AlcCommand command, std::initializer_list<AlcParam> params,
                  uint32_t answer, Fill&& fill)
{
    return Transact(connection, name, command, params, answer, fill, [](LIREX_RC rc) { return rc; });
}

LIREX_RC Transact(const void* connection, const char* name, AlcCommand command, std::initializer_list<AlcParam> params)
{
    return Transact(connection, name, command, params, AlcReply::kDataOffset, [](const uint8_t*) {});
}

// A reply carrying `dataBytes` of data behind its status byte.
constexpr uint32_t Answer(uint32_t dataBytes)
{
    return AlcReply::kDataOffset + dataBytes;
}

bool ValidSetSelector(uint32_t selector) { return selector <= 1; }
bool ValidGetSelector(uint32_t selector) { return selector <= 2; }

}  // namespace

extern "C" {

LIREX_API LIREX_RC Lirex_SpiPeek(void* connectionHandle, uint32_t device, uint16_t address, uint8_t count,
                                 uint8_t* data)
{
    static const char* const kName = "Lirex_SpiPeek";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || data == nullptr || device > 7 || count < 1 || count > 7) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::SpiPeek, {AlcInt32(static_cast<int32_t>(device)), AlcUInt16(address), AlcUInt8(count)},
                    Answer(kSpiBytes), [&](const uint8_t* reply) { std::memcpy(data, reply + 4, kSpiBytes); });
}

LIREX_API LIREX_RC Lirex_SpiPoke(void* connectionHandle, uint32_t device, uint16_t address, uint8_t count,
                                 const uint8_t* data)
{
    static const char* const kName = "Lirex_SpiPoke";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || data == nullptr || device > 7 || count < 1 || count > 7) {
        return InvalidArgument(kName);
    }
    const AlcBuffer bytes{data, kSpiBytes};
    return Transact(connectionHandle, kName, AlcCommand::SpiPoke,
                    {AlcInt32(static_cast<int32_t>(device)), AlcUInt16(address), AlcUInt8(count),
                     AlcBufferParam(&bytes)});
}

LIREX_API LIREX_RC Lirex_SetSensingState(void* connectionHandle, uint32_t state, uint32_t selector)
{
    static const char* const kName = "Lirex_SetSensingState";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || state > 1 || !ValidSetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::SetSensingState, {AlcInt32(static_cast<int32_t>(state)), AlcUInt8(static_cast<uint8_t>(selector))});
}

LIREX_API LIREX_RC Lirex_GetSensingState(void* connectionHandle, uint32_t* state, uint32_t selector)
{
    static const char* const kName = "Lirex_GetSensingState";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || state == nullptr || !ValidGetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::GetSensingState, {AlcUInt8(static_cast<uint8_t>(selector))}, Answer(4),
                    [&](const uint8_t* reply) { *state = ReadU32(reply + 4); });
}

LIREX_API LIREX_RC Lirex_SetSensingDataInterface(void* connectionHandle, uint32_t dataInterface,
                                                 uint32_t selector)
{
    static const char* const kName = "Lirex_SetSensingDataInterface";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || dataInterface > 2 || !ValidSetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::SetSensingDataInterface,
                    {AlcInt32(static_cast<int32_t>(dataInterface)), AlcUInt8(static_cast<uint8_t>(selector))});
}

LIREX_API LIREX_RC Lirex_GetSensingDataInterface(void* connectionHandle, uint32_t* dataInterface,
                                                 uint32_t selector)
{
    static const char* const kName = "Lirex_GetSensingDataInterface";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || dataInterface == nullptr || !ValidGetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::GetSensingDataInterface, {AlcUInt8(static_cast<uint8_t>(selector))}, Answer(4),
                    [&](const uint8_t* reply) { *dataInterface = ReadU32(reply + 4); });
}

LIREX_API LIREX_RC Lirex_SetTofPulsingConfig(void* connectionHandle, const Lirex_TofPulsingConfig* config,
                                             uint32_t selector)
{
    static const char* const kName = "Lirex_SetTofPulsingConfig";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || config == nullptr || config->mode > 2 || config->pulsesPerLine < 1 ||
        config->pulsesPerLine > 150 || config->interleave < 1 || config->interleave > 4 ||
        config->pulsingParam > 64 || config->extra1 < 0 || config->extra2 < 0 || !ValidSetSelector(selector)) {
        return InvalidArgument(kName);
    }
    const Lirex_TofPulsingConfig sent = *config;
    return krel::toflib::pipeline_set_pulsing_config(kName, connectionHandle, sent, [&] {
        return Transact(
            connectionHandle, kName, AlcCommand::SetTofPulsingConfig,
            {AlcInt32(static_cast<int32_t>(sent.mode)), AlcUInt16(sent.pulsesPerLine), AlcUInt32(sent.interleave),
             AlcUInt32(sent.pulsingParam), AlcUInt32(static_cast<uint32_t>(sent.extra1)),
             AlcUInt32(static_cast<uint32_t>(sent.extra2)), AlcUInt8(static_cast<uint8_t>(selector))});
    });
}

LIREX_API LIREX_RC Lirex_GetTofPulsingConfig(void* connectionHandle, Lirex_TofPulsingConfig* config,
                                             uint32_t selector)
{
    static const char* const kName = "Lirex_GetTofPulsingConfig";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || config == nullptr || !ValidGetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::GetTofPulsingConfig, {AlcUInt8(static_cast<uint8_t>(selector))}, Answer(22), [&](const uint8_t* reply) {
        config->mode = ReadU32(reply + 4);
        config->pulsesPerLine = ReadU16(reply + 8);
        config->interleave = ReadU32(reply + 10);
        config->pulsingParam = ReadU32(reply + 14);
        config->extra1 = static_cast<int32_t>(ReadU32(reply + 18));
        config->extra2 = static_cast<int32_t>(ReadU32(reply + 22));
    });
}

LIREX_API LIREX_RC Lirex_SetTofDataFormat(void* connectionHandle, uint32_t format, uint32_t selector)
{
    static const char* const kName = "Lirex_SetTofDataFormat";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || format > 5 || !ValidSetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return krel::toflib::pipeline_set_data_format(kName, format, [&] {
        return Transact(connectionHandle, kName, AlcCommand::SetTofDataFormat,
                        {AlcInt32(static_cast<int32_t>(format)), AlcUInt8(static_cast<uint8_t>(selector))});
    });
}

LIREX_API LIREX_RC Lirex_GetTofDataFormat(void* connectionHandle, uint32_t* format, uint32_t selector)
{
    static const char* const kName = "Lirex_GetTofDataFormat";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || format == nullptr || !ValidGetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::GetTofDataFormat, {AlcUInt8(static_cast<uint8_t>(selector))}, Answer(4),
                    [&](const uint8_t* reply) { *format = ReadU32(reply + 4); });
}

LIREX_API LIREX_RC Lirex_SetTxFallRise(void* connectionHandle, uint32_t fall, uint32_t rise, uint32_t selector)
{
    static const char* const kName = "Lirex_SetTxFallRise";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || fall > 15 || rise > 15 || !ValidSetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::SetTxFallRise, {AlcUInt32(fall), AlcUInt32(rise), AlcUInt8(static_cast<uint8_t>(selector))});
}

LIREX_API LIREX_RC Lirex_GetTxFallRise(void* connectionHandle, uint32_t* fall, uint32_t* rise, uint32_t selector)
{
    static const char* const kName = "Lirex_GetTxFallRise";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || fall == nullptr || rise == nullptr || !ValidGetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::GetTxFallRise, {AlcUInt8(static_cast<uint8_t>(selector))}, Answer(8), [&](const uint8_t* reply) {
        *fall = ReadU32(reply + 4);
        *rise = ReadU32(reply + 8);
    });
}

LIREX_API LIREX_RC Lirex_SetDOutBScale(void* connectionHandle, uint32_t scale, uint32_t selector)
{
    static const char* const kName = "Lirex_SetDOutBScale";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || scale > 4096 || !ValidSetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::SetDOutBScale, {AlcUInt32(scale), AlcUInt8(static_cast<uint8_t>(selector))});
}

LIREX_API LIREX_RC Lirex_GetDOutBScale(void* connectionHandle, uint32_t* scale, uint32_t selector)
{
    static const char* const kName = "Lirex_GetDOutBScale";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || scale == nullptr || !ValidGetSelector(selector)) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::GetDOutBScale, {AlcUInt8(static_cast<uint8_t>(selector))}, Answer(4),
                    [&](const uint8_t* reply) { *scale = ReadU32(reply + 4); });
}

// A chunk moves end - start bytes; a chunk that runs backwards or holds
// more than one 4000-byte block would read or write past the caller's data
// and is refused.
LIREX_API LIREX_RC Lirex_SetCalDataInternal(void* connectionHandle, uint32_t start, uint32_t end, uint32_t total,
                                            const uint8_t* data)
{
    static const char* const kName = "Lirex_SetCalDataInternal";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || data == nullptr || start > kCalBlockMax || end < 1 || end > kCalBlockMax ||
        total < 1 || total > kCalBlockMax || end < start || end - start > kCalChunk) {
        return InvalidArgument(kName);
    }
    uint8_t block[kCalChunk] = {};
    std::memcpy(block, data, end - start);
    const AlcBuffer buffer{block, kCalChunk};
    return Transact(connectionHandle, kName, AlcCommand::SetCalData, {AlcUInt32(start), AlcUInt32(end), AlcUInt32(total), AlcBufferParam(&buffer)});
}

LIREX_API LIREX_RC Lirex_GetCalDataInternal(void* connectionHandle, uint32_t start, uint32_t end, uint32_t* total,
                                            uint8_t* data)
{
    static const char* const kName = "Lirex_GetCalDataInternal";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || total == nullptr || data == nullptr || start > kCalBlockMax || end < 1 ||
        end > kCalBlockMax || end < start || end - start > kCalChunk) {
        return InvalidArgument(kName);
    }
    return Transact(connectionHandle, kName, AlcCommand::GetCalData, {AlcUInt32(start), AlcUInt32(end)}, Answer(4 + end - start), [&](const uint8_t* reply) {
        *total = ReadU32(reply + 4);
        std::memcpy(data, reply + 8, end - start);
    });
}

LIREX_API LIREX_RC Lirex_SetCalData(void* connectionHandle, uint32_t size, const uint8_t* data)
{
    static const char* const kName = "Lirex_SetCalData";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || size > kCalBlockMax || (size > 0 && data == nullptr)) {
        return InvalidArgument(kName);
    }
    for (uint32_t start = 0; start < size; start += kCalChunk) {
        const uint32_t end = (size - start <= kCalChunk) ? size : start + kCalChunk;
        const LIREX_RC rc = Lirex_SetCalDataInternal(connectionHandle, start, end, size, data + start);
        if (rc != LIREX_RC_SUCCESS) {
            return rc;
        }
    }
    return LIREX_RC_SUCCESS;
}

LIREX_API LIREX_RC Lirex_GetCalData(void* connectionHandle, uint32_t* size, uint8_t* data)
{
    static const char* const kName = "Lirex_GetCalData";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (connectionHandle == nullptr || size == nullptr || data == nullptr) {
        return InvalidArgument(kName);
    }
    *size = 0;
    uint32_t start = 0;
    bool first = true;
    for (;;) {
        uint32_t chunk = kCalChunk;
        if (!first && start + kCalChunk > *size) {
            chunk = *size % kCalChunk;
        }
        first = false;
        const uint32_t end = start + chunk;
        const LIREX_RC rc = Lirex_GetCalDataInternal(connectionHandle, start, end, size, data + start);
        if (rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        if (*size > kCalBlockMax) {
            // The module declares more than any block can hold: its fault,
            // not the caller's, and nothing beyond the block is read.
            TraceHook("<ERROR> %s :The module declares a calibration block of %u bytes, more than %u\n", kName,
                      static_cast<unsigned>(*size), static_cast<unsigned>(kCalBlockMax));
            *size = 0;
            return LIREX_RC_FAILURE;
        }
        if (end >= *size) {
            return LIREX_RC_SUCCESS;
        }
        start += kCalChunk;
        if (start >= kCalBlockMax) {
            return LIREX_RC_SUCCESS;
        }
    }
}

}  // extern "C"
