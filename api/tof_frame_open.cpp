// Opening and closing the frame pipeline with the library.

#include <memory>

#include "api/pipeline_access.h"
#include "base/exception_boundary.h"
#include "tof/TofDepthCorrection.h"
#include "tof/TofFramePipeline.h"
#include "tof/pipeline_startup.h"

using krel::toflib::TofDepthCorrection;
using krel::toflib::TofFramePipeline;

// Called by Lirex_OpenLibrary without the global lock. The pipeline is in
// place before the module is read, and the reads use this function's own
// reference to it, so a close meanwhile only makes them fail. A failure to
// read from the module is traced and reported; the pipeline stays open.
extern "C" LIREX_API LIREX_RC Lirex_Frame_Open(void)
{
    return RunGuarded("Lirex_Frame_Open", []() -> LIREX_RC {
        auto pipeline = std::make_shared<TofFramePipeline>(std::make_shared<TofDepthCorrection>());
        CLibraryContext* context = nullptr;
        {
            GlobalLock lock;
            context = LibraryContext();
            if (!lock.owns() || context == nullptr) {
                return LIREX_RC_NO_TOF_PIPELINE;
            }
            if (context->pipeline != nullptr) {
                return LIREX_RC_ALREADY_OPEN;  // the pipeline in place stays
            }
            context->pipeline = pipeline;
        }
        if (krel::toflib::read_calibration(*pipeline, context) != LIREX_RC_SUCCESS) {
            TraceHook("<ERROR> %s : Cannot read cal data\n", "Lirex_Frame_Open");
        }
        return krel::toflib::read_startup_info(*pipeline, context);
    });
}

// Called by Lirex_CloseLibrary with the global lock held. The stream is
// closed here, which ends the frame waits in progress; the pipeline itself
// goes with the last export that still uses it.
extern "C" LIREX_API LIREX_RC Lirex_Frame_Close(void)
{
    return RunGuarded("Lirex_Frame_Close", []() -> LIREX_RC {
        std::shared_ptr<TofFramePipeline> pipeline;
        {
            GlobalLock lock;
            CLibraryContext* context = LibraryContext();
            if (!lock.owns() || context == nullptr || context->pipeline == nullptr) {
                return LIREX_RC_NO_TOF_PIPELINE;
            }
            pipeline = std::move(context->pipeline);
        }
        return pipeline->close_stream();
    });
}
