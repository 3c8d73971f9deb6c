/*
 * Turns each device command into a parameter list, sends it through Transact and unpacks the reply
 * into the caller's outputs. The unpacking sits in the fill lambdas, which Transact runs only
 * after a zero status byte and a long enough reply, so a refused or short answer writes nothing
 * through them. GetCalData alone strings several transactions together, one per chunk. The
 * pipeline reaches the same functions through a table of callbacks that take the link set as an
 * untyped pointer.
 */
#include "module/module_commands.h"

#include <cstring>

namespace lirex::module {

LIREX_RC SpiPeek(transport::LinkSet& links, const char* name, uint32_t device, uint16_t address, uint8_t count,
                 uint8_t* data)
{
    // Seven bytes are copied whatever `count` says, so `data` needs room for kSpiBytes even when
    // one byte is asked for.
    return Transact(links, name, AlcCommand::SpiPeek,
                    {AlcInt32(static_cast<int32_t>(device)), AlcUInt16(address), AlcUInt8(count)},
                    Answer(kSpiBytes), [&](const uint8_t* reply) { std::memcpy(data, reply + 4, kSpiBytes); });
}

LIREX_RC SpiPoke(transport::LinkSet& links, const char* name, uint32_t device, uint16_t address, uint8_t count,
                 const uint8_t* data)
{
    // The buffer is passed by address, so it is a named local that outlives the Transact call. Its
    // length is fixed at seven bytes, all of which must be readable in `data`.
    const AlcBuffer bytes{data, kSpiBytes};
    return Transact(links, name, AlcCommand::SpiPoke,
                    {AlcInt32(static_cast<int32_t>(device)), AlcUInt16(address), AlcUInt8(count),
                     AlcBufferParam(&bytes)});
}

LIREX_RC GetTofPulsingConfig(transport::LinkSet& links, const char* name, Lirex_TofPulsingConfig* config,
                             uint32_t selector)
{
    return Transact(links, name, AlcCommand::GetTofPulsingConfig, {AlcUInt8(static_cast<uint8_t>(selector))},
                    Answer(22), [&](const uint8_t* reply) {
                        // The fields are packed without padding: 4+2+4+4+4+4 makes the 22 bytes,
                        // at offsets 4 to 25. The two-byte pulsesPerLine puts interleave at the
                        // unaligned offset 10, which the bytewise ReadU32 handles.
                        config->mode = ReadU32(reply + 4);
                        config->pulsesPerLine = ReadU16(reply + 8);
                        config->interleave = ReadU32(reply + 10);
                        config->pulsingParam = ReadU32(reply + 14);
                        config->extra1 = static_cast<int32_t>(ReadU32(reply + 18));
                        config->extra2 = static_cast<int32_t>(ReadU32(reply + 22));
                    });
}

LIREX_RC GetTofDataFormat(transport::LinkSet& links, const char* name, uint32_t* format, uint32_t selector)
{
    return Transact(links, name, AlcCommand::GetTofDataFormat, {AlcUInt8(static_cast<uint8_t>(selector))},
                    Answer(4), [&](const uint8_t* reply) { *format = ReadU32(reply + 4); });
}

LIREX_RC GetCalDataChunk(transport::LinkSet& links, const char* name, uint32_t start, uint32_t end,
                         uint32_t* total, uint8_t* data)
{
    // The range is half-open and `end` must not be below `start`, or the unsigned difference
    // wraps. The answer is the block's total size in four bytes, then the chunk itself: 4000 to
    // 8000 needs 4004 data bytes.
    return Transact(links, name, AlcCommand::GetCalData, {AlcUInt32(start), AlcUInt32(end)},
                    Answer(4 + end - start), [&](const uint8_t* reply) {
                        *total = ReadU32(reply + 4);
                        std::memcpy(data, reply + 8, end - start);
                    });
}

LIREX_RC GetCalData(transport::LinkSet& links, const char* name, uint32_t* size, uint8_t* data)
{
    *size = 0;
    uint32_t start = 0;
    bool first = true;
    for (;;) {
        uint32_t chunk = kCalChunk;
        // The total is unknown until the first reply, so the first request is always a full chunk.
        // For 10,000 bytes the requests are 0-4000, 4000-8000 and 8000-10,000, the last being
        // 10,000 % 4000 = 2000. A total of 8000 never gets here with a remainder of 0, because
        // 4000 + 4000 does not exceed it.
        if (!first && start + kCalChunk > *size) {
            chunk = *size % kCalChunk;
        }
        first = false;
        const uint32_t end = start + chunk;
        const LIREX_RC rc = GetCalDataChunk(links, "Lirex_GetCalDataInternal", start, end, size, data + start);
        if (rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        if (*size > kCalBlockMax) {
            // The module declares more than any block can hold: its fault,
            // not the caller's, and nothing beyond the block is read.
            TraceHook("<ERROR> %s :The module declares a calibration block of %u bytes, more than %u\n", name,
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

namespace {

// The cast is unchecked: the channel must have started as a transport::LinkSet pointer.
transport::LinkSet& LinksOf(void* channel)
{
    return *static_cast<transport::LinkSet*>(channel);
}

}  // namespace

const krel::toflib::ControlLink& module_control_link()
{
    // The names are those of the exports the application would call for
    // the same command, so a trace reads the same either way.
    static const krel::toflib::ControlLink link{
        [](void* c, uint32_t* size, uint8_t* data) { return GetCalData(LinksOf(c), "Lirex_GetCalData", size, data); },
        [](void* c, Lirex_TofPulsingConfig* config, uint32_t selector) {
            return GetTofPulsingConfig(LinksOf(c), "Lirex_GetTofPulsingConfig", config, selector);
        },
        [](void* c, uint32_t* format, uint32_t selector) {
            return GetTofDataFormat(LinksOf(c), "Lirex_GetTofDataFormat", format, selector);
        },
        [](void* c, uint32_t device, uint16_t address, uint8_t count, uint8_t* data) {
            return SpiPeek(LinksOf(c), "Lirex_SpiPeek", device, address, count, data);
        },
        [](void* c, uint32_t device, uint16_t address, uint8_t count, const uint8_t* data) {
            return SpiPoke(LinksOf(c), "Lirex_SpiPoke", device, address, count, data);
        },
    };
    return link;
}

}  // namespace lirex::module
