/*
 * Forwards each call to the first module's own settings, so nothing is stored here; a reset writes
 * the values of a fresh TofSettings through the same two setters.
 */
#include "sim/tof_settings.h"

#include "sim/control/virtual_module.h"

namespace lirex::sim {

TofSettings tof_settings() { return virtual_module().tof(); }

void set_tof_pulsing(const Lirex_TofPulsingConfig& config) { virtual_module().set_tof_pulsing(config); }

void set_tof_data_format(uint32_t format) { virtual_module().set_tof_data_format(format); }

void reset_tof_settings()
{
    const TofSettings defaults;
    virtual_module().set_tof_pulsing(defaults.pulsing);
    virtual_module().set_tof_data_format(defaults.dataFormat);
}

}  // namespace lirex::sim
