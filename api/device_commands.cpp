// Device commands: each export checks its arguments, runs one command
// transaction to the control processor and turns the reply into its
// result and outputs.

#include <cstring>
#include <initializer_list>

#include "base/exception_boundary.h"
#include "base/trace.h"
#include "comm/transactions.h"
#include "lirex/lirex.h"
#include "api/pipeline_hooks.h"
#include "module/module_commands.h"
#include "module/registry.h"

namespace {

using lirex::module::kCalBlockMax;
using lirex::module::kCalChunk;
using lirex::module::kSpiBytes;
using lirex::module::Answer;
using lirex::module::ReadU32;

// Called first in each export, so a closed library is reported ahead of bad arguments.
bool LibraryOpen(const char* name)
{
    if (LibraryContext() == nullptr) {
        TraceHook("<ERROR> %s :Library not initialized\n", name);
        return false;
    }
    return true;
}

// Traces and returns the code in one step, so a refusing export can end with a single return.
LIREX_RC InvalidArgument(const char* name)
{
    TraceHook("<ERROR> %s: Invalid argument\n", name);
    return LIREX_RC_INVALID_ARG;
}

// Runs `command` on the links of the module the handle stands for. A
// closed or unknown handle gives -10 before anything is sent: its command
// must not travel over some other link that happens to be open.
template <typename Command>
LIREX_RC OnModule(const void* connection, const char* name, Command&& command)
{
    return RunGuarded(name, [&]() -> LIREX_RC {
        const std::shared_ptr<lirex::module::Module> module = lirex::module::ModuleForConnection(connection);
        if (module == nullptr) {
            TraceHook("<ERROR> %s :Not any valid connection\n", name);
            return LIREX_RC_NOT_CONNECTED;
        }
        return command(module->links());
    });
}

// The module's transaction for the handle; `answer` is the reply length
// the outputs are read from (see lirex::module::Transact).
template <typename Fill, typename After>
LIREX_RC Transact(const void* connection, const char* name, AlcCommand command, std::initializer_list<AlcParam> params,
                  uint32_t answer, Fill&& fill, After&& after)
{
    return OnModule(connection, name, [&](transport::LinkSet& links) {
        return lirex::module::Transact(links, name, command, params, answer, fill, after);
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

// Setters accept selector 0 or 1, while getters also accept 2. The bound makes the later cast to
// one byte lossless; unchecked, 256 would be sent as 0.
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
    return OnModule(connectionHandle, kName, [&](transport::LinkSet& links) {
        return lirex::module::SpiPeek(links, kName, device, address, count, data);
    });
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
    return OnModule(connectionHandle, kName, [&](transport::LinkSet& links) {
        return lirex::module::SpiPoke(links, kName, device, address, count, data);
    });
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
    // Pulses per line run from 1 to 150 and interleave from 1 to 4, so zero is refused for both,
    // while mode and pulsingParam may be 0. The extras are signed in the struct but travel as
    // unsigned, so negative ones are refused.
    if (connectionHandle == nullptr || config == nullptr || config->mode > 2 || config->pulsesPerLine < 1 ||
        config->pulsesPerLine > 150 || config->interleave < 1 || config->interleave > 4 ||
        config->pulsingParam > 64 || config->extra1 < 0 || config->extra2 < 0 || !ValidSetSelector(selector)) {
        return InvalidArgument(kName);
    }
    // One copy feeds both the pipeline hook and the command, so the two work from the same values.
    const Lirex_TofPulsingConfig sent = *config;
    // The transaction is handed over as a callable, so the hook receives the new configuration
    // together with the means to send it. Calling Transact directly would leave the pipeline
    // without the change.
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
    return OnModule(connectionHandle, kName, [&](transport::LinkSet& links) {
        return lirex::module::GetTofPulsingConfig(links, kName, config, selector);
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
    return krel::toflib::pipeline_set_data_format(kName, connectionHandle, format, [&] {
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
    return OnModule(connectionHandle, kName, [&](transport::LinkSet& links) {
        return lirex::module::GetTofDataFormat(links, kName, format, selector);
    });
}

LIREX_API LIREX_RC Lirex_SetTxFallRise(void* connectionHandle, uint32_t fall, uint32_t rise, uint32_t selector)
{
    static const char* const kName = "Lirex_SetTxFallRise";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    // Both values run from 0 to 15, bounds included.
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
    // Both ends are allowed: 0 and 4096 pass, 4097 is refused.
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
    // `start` may equal `end`, which moves no bytes. From 64000 to 65536 is a valid last chunk of
    // 1536 bytes; from 0 to 4001 is refused as one byte too long.
    if (connectionHandle == nullptr || data == nullptr || start > kCalBlockMax || end < 1 || end > kCalBlockMax ||
        total < 1 || total > kCalBlockMax || end < start || end - start > kCalChunk) {
        return InvalidArgument(kName);
    }
    // The command carries a full 4000-byte block whatever the chunk's length, so a short chunk
    // goes through a zeroed local copy. A last chunk of 1536 bytes is followed by 2464 zeros, and
    // nothing past the caller's data is read.
    uint8_t block[kCalChunk] = {};
    // `data` points at this chunk, not at the start of the whole block; `start` only tells the
    // module where the chunk belongs.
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
    return OnModule(connectionHandle, kName, [&](transport::LinkSet& links) {
        return lirex::module::GetCalDataChunk(links, kName, start, end, total, data);
    });
}

LIREX_API LIREX_RC Lirex_SetCalData(void* connectionHandle, uint32_t size, const uint8_t* data)
{
    static const char* const kName = "Lirex_SetCalData";
    if (!LibraryOpen(kName)) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    // An empty block may come with a null pointer: the loop below then does not run, and success
    // is returned without any command being sent.
    if (connectionHandle == nullptr || size > kCalBlockMax || (size > 0 && data == nullptr)) {
        return InvalidArgument(kName);
    }
    // A block of 10000 bytes goes out as 0 to 4000, 4000 to 8000 and 8000 to 10000, with the total
    // of 10000 repeated in each command.
    for (uint32_t start = 0; start < size; start += kCalChunk) {
        // The last chunk ends exactly at `size`. For 8000 bytes the second chunk is a full one and
        // no empty third follows.
        const uint32_t end = (size - start <= kCalChunk) ? size : start + kCalChunk;
        const LIREX_RC rc = Lirex_SetCalDataInternal(connectionHandle, start, end, size, data + start);
        // Stops at the first failure; the chunks before it have already been accepted by the
        // module.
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
    return OnModule(connectionHandle, kName, [&](transport::LinkSet& links) {
        return lirex::module::GetCalData(links, kName, size, data);
    });
}

}  // extern "C"
