#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/exception_boundary.h"
#include "base/trace.h"
#include "comm/transactions.h"
#include "comm/transport_slots.h"
#include "lirex/lirex.h"
#include "tof/control_link.h"

// A module's command channel: each command as one transaction over the
// module's own links, the reply turned into its result and outputs. The
// device-command exports call these once they have checked their
// arguments and found the module of their handle; the module's pipeline
// calls them through module_control_link(). `name` is the export the
// traces name.
namespace lirex::module {

inline constexpr uint32_t kCalBlockMax = 65536;
inline constexpr uint32_t kCalChunk = 4000;
inline constexpr size_t kSpiBytes = 7;

inline uint32_t ReadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint16_t ReadU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// A reply carrying `dataBytes` of data behind its status byte.
constexpr uint32_t Answer(uint32_t dataBytes)
{
    return AlcReply::kDataOffset + dataBytes;
}

// Runs one transaction and the common reply steps. `fill` copies the
// outputs from the reply (for reading commands); `after` runs once the
// command was accepted and gets the result. `answer` is the reply length
// the outputs are read from (status byte and data); a shorter reply fills
// nothing and fails.
template <typename Fill, typename After>
LIREX_RC Transact(transport::LinkSet& links, const char* name, AlcCommand command,
                  std::initializer_list<AlcParam> params, uint32_t answer, Fill&& fill, After&& after)
{
    AlcReply reply;
    const int32_t rc = AlcSendCommandParamsGetReply(links, command, params.begin(), static_cast<int32_t>(params.size()),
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
}

template <typename Fill>
LIREX_RC Transact(transport::LinkSet& links, const char* name, AlcCommand command,
                  std::initializer_list<AlcParam> params, uint32_t answer, Fill&& fill)
{
    return Transact(links, name, command, params, answer, fill, [](LIREX_RC rc) { return rc; });
}

// A command whose reply is its status byte alone.
inline LIREX_RC Transact(transport::LinkSet& links, const char* name, AlcCommand command,
                         std::initializer_list<AlcParam> params)
{
    return Transact(links, name, command, params, AlcReply::kDataOffset, [](const uint8_t*) {});
}

LIREX_RC SpiPeek(transport::LinkSet& links, const char* name, uint32_t device, uint16_t address, uint8_t count,
                 uint8_t* data);
LIREX_RC SpiPoke(transport::LinkSet& links, const char* name, uint32_t device, uint16_t address, uint8_t count,
                 const uint8_t* data);
LIREX_RC GetTofPulsingConfig(transport::LinkSet& links, const char* name, Lirex_TofPulsingConfig* config,
                             uint32_t selector);
LIREX_RC GetTofDataFormat(transport::LinkSet& links, const char* name, uint32_t* format, uint32_t selector);
LIREX_RC GetCalDataChunk(transport::LinkSet& links, const char* name, uint32_t start, uint32_t end,
                         uint32_t* total, uint8_t* data);
// The whole calibration block in 4000-byte chunks; `data` holds 65,536
// bytes.
LIREX_RC GetCalData(transport::LinkSet& links, const char* name, uint32_t* size, uint8_t* data);

// The pipeline's table over these; its channel is a transport::LinkSet.
const krel::toflib::ControlLink& module_control_link();

}  // namespace lirex::module
