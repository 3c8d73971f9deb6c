// Exports that configure and report the depth correction.

#include "api/pipeline_access.h"
#include "base/exception_boundary.h"
#include "tof/TofDepthCorrection.h"
#include "tof/TofFramePipeline.h"

using krel::toflib::current_pipeline;
using krel::toflib::invalid_parameter;
using krel::toflib::TofDepthCorrection;

// The depth-correction object belongs to the pipeline's layout and is
// reached through it, under the lock the conversions read it with.

extern "C" LIREX_API LIREX_RC Lirex_ConfigureDepthCorrectionTable(const float* corrections1,
                                                                  const float* thresholds1,
                                                                  const float* corrections2,
                                                                  const float* thresholds2, int32_t count)
{
    return RunGuarded("Lirex_ConfigureDepthCorrectionTable", [&]() -> LIREX_RC {
        // All four arrays are required, even with a count of 0, which is accepted, as is exactly
        // kSliceCells. The negative test stands before the cast because -1 would become 4294967295
        // as unsigned.
        if (corrections1 == nullptr || thresholds1 == nullptr || corrections2 == nullptr ||
            thresholds2 == nullptr || count < 0 || static_cast<uint32_t>(count) > TofDepthCorrection::kSliceCells) {
            return invalid_parameter("Lirex_ConfigureDepthCorrectionTable");
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        // The one count goes with all four arrays, so the caller has to supply them with matching
        // lengths.
        pipeline->frame_layout().configure_depth_grid(corrections1, thresholds1, corrections2, thresholds2,
                                                      static_cast<uint32_t>(count));
        return LIREX_RC_SUCCESS;
    });
}

// Any nonzero flag enables. The switch is set apart from the table, so neither call needs the
// other to have come first in order to succeed.
extern "C" LIREX_API LIREX_RC Lirex_SetDepthCorrectionEnable(int32_t flag)
{
    return RunGuarded("Lirex_SetDepthCorrectionEnable", [&]() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        pipeline->frame_layout().set_depth_correction_enabled(flag != 0);
        return LIREX_RC_SUCCESS;
    });
}

// The number is handed to the layout as it is, and the result is LIREX_RC_SUCCESS for every value
// once a pipeline exists; the return code says nothing about the version itself.
extern "C" LIREX_API LIREX_RC Lirex_SetDepthCorrectionVersion(int32_t version)
{
    return RunGuarded("Lirex_SetDepthCorrectionVersion", [&]() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        pipeline->frame_layout().set_depth_correction_version(version);
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_GetDepthCorrections(float* values, uint32_t* count)
{
    return RunGuarded("Lirex_GetDepthCorrections", [&]() -> LIREX_RC {
        // Tested before the pipeline is looked up, so a null pointer is reported as a parameter
        // error even when the library is closed.
        if (values == nullptr || count == nullptr) {
            return invalid_parameter("Lirex_GetDepthCorrections");
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        pipeline->frame_layout().copy_depth_corrections(values, count);
        return LIREX_RC_SUCCESS;
    });
}
