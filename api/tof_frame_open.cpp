// Opening and closing the frame pipeline with the library.

#include <memory>

#include "api/pipeline_access.h"
#include "base/exception_boundary.h"
#include "base/sync_object.h"
#include "module/Module.h"
#include "tof/TofFramePipeline.h"

using krel::toflib::TofFramePipeline;

// Called by Lirex_OpenLibrary without the global lock: the default
// module's pipeline. The pipeline is in place before the module is read,
// and the reads hold their own reference to it, so a close meanwhile only
// makes them fail. A failure to
// read from the module is traced and reported; the pipeline stays open.
extern "C" LIREX_API LIREX_RC Lirex_Frame_Open(void)
{
    return RunGuarded("Lirex_Frame_Open", []() -> LIREX_RC {
        CLibraryContext* context = LibraryContext();
        if (context == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        const auto& module = lirex::module::DefaultModule();
        {
            // Under the lock the close takes it out with, so a pipeline is
            // never left behind by a library that closed meanwhile.
            GlobalLock lock;
            if (!lock.owns() || LibraryContext() != context) {
                return LIREX_RC_NO_TOF_PIPELINE;
            }
            if (const LIREX_RC rc = module->create_pipeline(); rc != LIREX_RC_SUCCESS) {
                return rc;  // the pipeline in place stays
            }
        }
        if (module->read_calibration() != LIREX_RC_SUCCESS) {
            TraceHook("<ERROR> %s : Cannot read cal data\n", "Lirex_Frame_Open");
        }
        return module->read_startup_info();
    });
}

// Called by Lirex_CloseLibrary with the global lock held. The stream is
// closed here, which ends the frame waits in progress; the pipeline itself
// goes with the last export that still uses it.
extern "C" LIREX_API LIREX_RC Lirex_Frame_Close(void)
{
    return RunGuarded("Lirex_Frame_Close", []() -> LIREX_RC {
        const std::shared_ptr<TofFramePipeline> pipeline = LibraryPipeline().take();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->shut_down_stream();
    });
}
