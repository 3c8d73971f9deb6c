#include "api/pipeline_hooks.h"

#include "base/exception_boundary.h"
#include "module/registry.h"
#include "tof/TofFramePipeline.h"

namespace krel::toflib {
namespace {

// The pipeline of the handle's module. A handle that names no module gets
// the default module's: its command then fails on its own with -10 before
// the pipeline changes.
std::shared_ptr<TofFramePipeline> pipeline_of(void* connectionHandle)
{
    bool known = false;
    auto pipeline = lirex::module::PipelineForConnection(connectionHandle, &known);
    return known ? pipeline : LibraryPipeline().get();
}

}  // namespace

LIREX_RC pipeline_set_pulsing_config(const char* exportName, void* connectionHandle,
                                     const Lirex_TofPulsingConfig& config, const ModuleCommand& send)
{
    return RunGuarded(exportName, [&]() -> LIREX_RC {
        const std::shared_ptr<TofFramePipeline> pipeline = pipeline_of(connectionHandle);
        if (pipeline == nullptr) {
            const LIREX_RC rc = send();
            return rc != LIREX_RC_SUCCESS ? rc : LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->set_pulsing_config(config, send);
    });
}

LIREX_RC pipeline_set_data_format(const char* exportName, void* connectionHandle, uint32_t format,
                                  const ModuleCommand& send)
{
    return RunGuarded(exportName, [&]() -> LIREX_RC {
        const std::shared_ptr<TofFramePipeline> pipeline = pipeline_of(connectionHandle);
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->set_data_format(format, send);
    });
}

}  // namespace krel::toflib
