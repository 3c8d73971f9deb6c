#pragma once

#include <cstdint>

#include "lirex/lirex.h"

// Entry points through which the device commands reach the frame pipeline.
// Each takes the command's own result first where there is one: a non-zero
// result is returned unchanged and the pipeline is not touched; with 0, a
// missing pipeline gives -5, otherwise the operation runs and its result is
// returned.
namespace krel::toflib {

LIREX_RC pipeline_apply_pulsing_config(LIREX_RC commandResult, void* connectionHandle,
                                       const Lirex_TofPulsingConfig& config);
// Before the data-format command is sent: -5 without a pipeline, 11 when
// the pipeline refuses the format, else 0.
LIREX_RC pipeline_check_data_format(uint32_t format);
LIREX_RC pipeline_apply_data_format(LIREX_RC commandResult, uint32_t format);

}  // namespace krel::toflib
