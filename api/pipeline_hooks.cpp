#include "api/pipeline_hooks.h"

#include "tof/TofFramePipeline.h"
#include "api/pipeline_access.h"

namespace krel::toflib {

LIREX_RC pipeline_apply_pulsing_config(LIREX_RC commandResult, void* connectionHandle,
                                       const Lirex_TofPulsingConfig& config)
{
    if (commandResult != LIREX_RC_SUCCESS) {
        return commandResult;
    }
    TofFramePipeline* pipeline = current_pipeline();
    if (pipeline == nullptr) {
        return LIREX_RC_NO_TOF_PIPELINE;
    }
    return pipeline->apply_pulsing_config(connectionHandle, config);
}

LIREX_RC pipeline_check_data_format(uint32_t format)
{
    const TofFramePipeline* pipeline = current_pipeline();
    if (pipeline == nullptr) {
        return LIREX_RC_NO_TOF_PIPELINE;
    }
    return pipeline->check_data_format(format);
}

LIREX_RC pipeline_apply_data_format(LIREX_RC commandResult, uint32_t format)
{
    if (commandResult != LIREX_RC_SUCCESS) {
        return commandResult;
    }
    TofFramePipeline* pipeline = current_pipeline();
    if (pipeline == nullptr) {
        return LIREX_RC_NO_TOF_PIPELINE;
    }
    return pipeline->apply_data_format(format);
}

}  // namespace krel::toflib
