/*
 * Passes a module command to the current pipeline, which runs it together with its own change.
 * Both functions hold their own reference to the pipeline during the call. They differ when there
 * is none: the pulsing command is still sent, the data format is not.
 */
#include "api/pipeline_hooks.h"

#include "api/pipeline_access.h"
#include "base/exception_boundary.h"
#include "tof/TofFramePipeline.h"

namespace krel::toflib {

LIREX_RC pipeline_set_pulsing_config(const char* exportName, void* connectionHandle,
                                     const Lirex_TofPulsingConfig& config, const ModuleCommand& send)
{
    return RunGuarded(exportName, [&]() -> LIREX_RC {
        const std::shared_ptr<TofFramePipeline> pipeline = current_pipeline();
        if (pipeline == nullptr) {
            // The module's own error comes first; only an accepted command reports the missing
            // pipeline.
            const LIREX_RC rc = send();
            return rc != LIREX_RC_SUCCESS ? rc : LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->set_pulsing_config(connectionHandle, config, send);
    });
}

LIREX_RC pipeline_set_data_format(const char* exportName, uint32_t format, const ModuleCommand& send)
{
    return RunGuarded(exportName, [&]() -> LIREX_RC {
        const std::shared_ptr<TofFramePipeline> pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->set_data_format(format, send);
    });
}

}  // namespace krel::toflib
