// Opening and closing the frame pipeline with the library.

#include <memory>

#include "base/exception_boundary.h"
#include "tof/TofDepthCorrection.h"
#include "tof/TofFramePipeline.h"
#include "api/pipeline_access.h"
#include "tof/pipeline_startup.h"

using krel::toflib::TofDepthCorrection;
using krel::toflib::TofFramePipeline;

// Called by Lirex_OpenLibrary without the global lock. A failure to read
// from the module is traced and reported; the pipeline stays open.
extern "C" LIREX_API LIREX_RC Lirex_Frame_Open(void)
{
    return RunGuarded("Lirex_Frame_Open", []() -> LIREX_RC {
        CLibraryContext* context = LibraryContext();
        if (context == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        if (context->pipeline != nullptr) {
            return LIREX_RC_ALREADY_OPEN;  // the pipeline in place stays
        }
        auto correction = std::make_shared<TofDepthCorrection>();
        auto pipeline = std::make_unique<TofFramePipeline>(correction);
        context->depthCorrection = correction.get();
        context->pipeline = pipeline.release();

        if (krel::toflib::read_calibration(*context->pipeline, context) != LIREX_RC_SUCCESS) {
            TraceHook("<ERROR> %s : Cannot read cal data\n", "Lirex_Frame_Open");
        }
        return krel::toflib::read_startup_info(*context->pipeline, context);
    });
}

// Called by Lirex_CloseLibrary with the global lock held.
extern "C" LIREX_API LIREX_RC Lirex_Frame_Close(void)
{
    return RunGuarded("Lirex_Frame_Close", []() -> LIREX_RC {
        CLibraryContext* context = LibraryContext();
        if (context == nullptr || context->pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        std::unique_ptr<TofFramePipeline> pipeline(context->pipeline);
        const LIREX_RC rc = pipeline->close_stream();
        // The depth-correction object goes with the pipeline, its last owner.
        context->pipeline = nullptr;
        context->depthCorrection = nullptr;
        pipeline.reset();
        return rc;
    });
}
