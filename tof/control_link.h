#pragma once

#include "lirex/lirex.h"

namespace krel::toflib {

// The module commands the frame pipeline sends, over its own module's
// command channel: a table of functions that take the channel first, so
// the pipeline can be driven without a module. The module object
// (module/module_commands.h) supplies the real table, which sends over the
// module's own links; the pipeline never calls the library's exports.
struct ControlLink {
    LIREX_RC (*get_cal_data)(void* channel, uint32_t* size, uint8_t* data);
    LIREX_RC (*get_pulsing_config)(void* channel, Lirex_TofPulsingConfig* config, uint32_t selector);
    LIREX_RC (*get_data_format)(void* channel, uint32_t* format, uint32_t selector);
    LIREX_RC (*spi_peek)(void* channel, uint32_t device, uint16_t address, uint8_t count, uint8_t* data);
    LIREX_RC (*spi_poke)(void* channel, uint32_t device, uint16_t address, uint8_t count, const uint8_t* data);
};

}  // namespace krel::toflib
