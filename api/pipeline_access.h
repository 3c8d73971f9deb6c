#pragma once

#include "base/library_context.h"
#include "base/trace.h"

namespace krel::toflib {

class TofFramePipeline;
class TofDepthCorrection;

// The pipeline and depth-correction object of the open library, or null.
inline TofFramePipeline* current_pipeline()
{
    const CLibraryContext* context = LibraryContext();
    return context != nullptr ? context->pipeline : nullptr;
}

inline TofDepthCorrection* current_depth_correction()
{
    const CLibraryContext* context = LibraryContext();
    return context != nullptr ? context->depthCorrection : nullptr;
}

inline LIREX_RC invalid_parameter(const char* exportName)
{
    TraceHook("<ERROR> %s : Invalid parameter\n", exportName);
    return LIREX_RC_INVALID_ARG;
}

}  // namespace krel::toflib
