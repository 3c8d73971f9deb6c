#pragma once

#include <memory>

#include "base/library_context.h"
#include "base/sync_object.h"
#include "base/trace.h"
#include "lirex/lirex.h"

namespace krel::toflib {

class TofFramePipeline;

// The pipeline of the open library, or null. The copy is taken under the
// global lock, and the export that holds it keeps the pipeline alive until
// it returns, whatever a close does meanwhile.
inline std::shared_ptr<TofFramePipeline> current_pipeline()
{
    GlobalLock lock;
    const CLibraryContext* context = LibraryContext();
    return lock.owns() && context != nullptr ? context->pipeline : nullptr;
}

inline LIREX_RC invalid_parameter(const char* exportName)
{
    TraceHook("<ERROR> %s : Invalid parameter\n", exportName);
    return LIREX_RC_INVALID_ARG;
}

}  // namespace krel::toflib
