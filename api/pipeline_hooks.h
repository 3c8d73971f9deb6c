#pragma once

#include <cstdint>
#include <functional>

#include "lirex/lirex.h"

// Entry points through which the device commands reach the frame pipeline
// of their handle's module.
// Each runs the command (`send`, which returns its result) as one step with
// the pipeline's change, under the pipeline's configuration lock, so the
// layout is always the one the module accepted last. A non-zero command
// result is returned unchanged and the pipeline is not touched; with 0, a
// missing pipeline gives -5, otherwise the change runs and its result is
// returned. No exception leaves them.
namespace krel::toflib {

using ModuleCommand = std::function<LIREX_RC()>;

// -6, and nothing sent, for a layout the pipeline cannot take.
LIREX_RC pipeline_set_pulsing_config(const char* exportName, void* connectionHandle,
                                     const Lirex_TofPulsingConfig& config, const ModuleCommand& send);
// Without a pipeline -5 and nothing is sent; 11 (nothing sent) when the
// pipeline refuses the format.
LIREX_RC pipeline_set_data_format(const char* exportName, void* connectionHandle, uint32_t format,
                                  const ModuleCommand& send);

}  // namespace krel::toflib
