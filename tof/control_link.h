#pragma once

#include "lirex/lirex.h"

namespace krel::toflib {

// The device-command exports the frame pipeline uses, as a table so the
// pipeline can be driven without a module. module_control_link() forwards
// to the library's own exports.
struct ControlLink {
    LIREX_RC (*open_usb)(void* libHandle, Lirex_USBInfo info, void** connectionHandle);
    LIREX_RC (*close)(void* connectionHandle);
    LIREX_RC (*get_cal_data)(void* connectionHandle, uint32_t* size, uint8_t* data);
    LIREX_RC (*get_pulsing_config)(void* connectionHandle, Lirex_TofPulsingConfig* config, uint32_t selector);
    LIREX_RC (*get_data_format)(void* connectionHandle, uint32_t* format, uint32_t selector);
    LIREX_RC (*spi_peek)(void* connectionHandle, uint32_t device, uint16_t address, uint8_t count, uint8_t* data);
    LIREX_RC (*spi_poke)(void* connectionHandle, uint32_t device, uint16_t address, uint8_t count,
                         const uint8_t* data);
};

const ControlLink& module_control_link();

}  // namespace krel::toflib
