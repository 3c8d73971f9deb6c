#pragma once

#include <cstdint>

#include "lirex/lirex.h"

namespace lirex::sim {

// A virtual module's ToF settings: written by its control processor
// (commands 0x1F and 0x21, LirexSim_Set...), read by its video bridge to lay
// out the frames it streams. Each module holds its own (VirtualModule::tof).
struct TofSettings {
    Lirex_TofPulsingConfig pulsing{0, 120, 4, 1, 0, 0};
    uint32_t dataFormat = 1;
};

// The first module's.
TofSettings tof_settings();
void set_tof_pulsing(const Lirex_TofPulsingConfig& config);
void set_tof_data_format(uint32_t format);
void reset_tof_settings();

}  // namespace lirex::sim
