#pragma once

#include <memory>

#include "module/registry.h"
#include "base/trace.h"
#include "lirex/lirex.h"

namespace krel::toflib {

class TofFramePipeline;

// The pipeline of the open library, or null. The export that holds the
// copy keeps the pipeline alive until it returns, whatever a close does
// meanwhile.
inline std::shared_ptr<TofFramePipeline> current_pipeline()
{
    return LibraryPipeline().get();
}

inline LIREX_RC invalid_parameter(const char* exportName)
{
    TraceHook("<ERROR> %s : Invalid parameter\n", exportName);
    return LIREX_RC_INVALID_ARG;
}

}  // namespace krel::toflib
