#include "tof/pipeline_hooks.h"

#include "api/library_context.h"

// Until the frame pipeline is built no context holds one, so every entry
// point answers as for a missing pipeline.
namespace krel::toflib {
namespace {

bool pipeline_exists()
{
    const CLibraryContext* context = LibraryContext();
    return context != nullptr && context->pipeline != nullptr;
}

}  // namespace

LIREX_RC pipeline_apply_pulsing_config(LIREX_RC commandResult, void*, const Lirex_TofPulsingConfig&)
{
    if (commandResult != LIREX_RC_SUCCESS) {
        return commandResult;
    }
    return pipeline_exists() ? LIREX_RC_FAILURE : LIREX_RC_NO_TOF_PIPELINE;
}

LIREX_RC pipeline_check_data_format(uint32_t)
{
    return pipeline_exists() ? LIREX_RC_FAILURE : LIREX_RC_NO_TOF_PIPELINE;
}

LIREX_RC pipeline_apply_data_format(LIREX_RC commandResult, uint32_t)
{
    if (commandResult != LIREX_RC_SUCCESS) {
        return commandResult;
    }
    return pipeline_exists() ? LIREX_RC_FAILURE : LIREX_RC_NO_TOF_PIPELINE;
}

}  // namespace krel::toflib
