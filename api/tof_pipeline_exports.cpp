// Exports that configure the frame pipeline and report its layout.

#include "api/pipeline_access.h"
#include "base/exception_boundary.h"
#include "tof/TofFramePipeline.h"
#include "tof/pipeline_startup.h"

using krel::toflib::current_pipeline;
using krel::toflib::invalid_parameter;
using krel::toflib::TofFramePipeline;

// Repeats on demand the read that ends Lirex_Frame_Open, and hands back its result code unchanged.
extern "C" LIREX_API LIREX_RC Lirex_GetStartupInfoFromUnit(void)
{
    return RunGuarded("Lirex_GetStartupInfoFromUnit", []() -> LIREX_RC {
        return lirex::module::DefaultModule()->read_startup_info();
    });
}

extern "C" LIREX_API LIREX_RC Lirex_UpdateLineReverseSetting(int32_t flag)
{
    return RunGuarded("Lirex_UpdateLineReverseSetting", [&]() -> LIREX_RC {
        // The local reference lasts for the whole call, so a Lirex_Frame_Close meanwhile does not
        // free the pipeline under it.
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        // Any nonzero flag switches it on, so 2 and -1 act like 1.
        pipeline->set_line_reverse(flag != 0);
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_SetSwInterleaving(void* connectionHandle, int32_t flag)
{
    return RunGuarded("Lirex_SetSwInterleaving", [&]() -> LIREX_RC {
        bool known = false;
        const auto pipeline = lirex::module::PipelineForConnection(connectionHandle, &known);
        // Tested before the null check: both cases can leave the pipeline null, and only this flag
        // tells an unknown handle from a connected module that has no pipeline.
        if (!known) {
            return LIREX_RC_NOT_CONNECTED;
        }
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        // The setter can refuse, so its own code goes to the caller.
        return pipeline->set_sw_interleave(flag != 0);
    });
}

extern "C" LIREX_API LIREX_RC Lirex_GetPulsingInfo(Lirex_PulsingInfo* info)
{
    return RunGuarded("Lirex_GetPulsingInfo", [&]() -> LIREX_RC {
        // Checked first, so a null pointer gives this code even while no pipeline exists; on
        // either error the caller's struct stays untouched.
        if (info == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        *info = pipeline->pulsing_info();
        return LIREX_RC_SUCCESS;
    });
}

// The size is twice the pixel count: 1000 pixels give 2000.
extern "C" LIREX_API LIREX_RC Lirex_GetTofFrameSize(void* connectionHandle, int32_t* size)
{
    return RunGuarded("Lirex_GetTofFrameSize", [&]() -> LIREX_RC {
        if (connectionHandle == nullptr || size == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        *size = static_cast<int32_t>(pipeline->n_pixels() * 2);
        return LIREX_RC_SUCCESS;
    });
}

// Computes the same value as Lirex_GetTofFrameSize without asking for a handle.
extern "C" LIREX_API LIREX_RC Lirex_TofGetFrameSize(int32_t* size)
{
    return RunGuarded("Lirex_TofGetFrameSize", [&]() -> LIREX_RC {
        if (size == nullptr) {
            return invalid_parameter("Lirex_TofGetFrameSize");
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        *size = static_cast<int32_t>(pipeline->n_pixels() * 2);
        return LIREX_RC_SUCCESS;
    });
}

// There is no filtering stage: filters 0 to 3 are accepted and not applied.
extern "C" LIREX_API LIREX_RC Lirex_SelectFilter(uint32_t filter)
{
    // The parameter is unsigned, so a caller's -1 arrives as 4294967295 and is refused like 4; 0
    // to 3 pass this test and get the not-implemented code.
    if (filter > 3) {
        return invalid_parameter("Lirex_SelectFilter");
    }
    return LIREX_RC_NOT_IMPLEMENTED;
}
