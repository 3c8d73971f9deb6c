#pragma once

#include <cstdint>
#include <string>

#include "lirex/lirex.h"

namespace krel::toflib {
class TofFramePipeline;
}

namespace lirex::api {

// Takes the oldest frame of `pipeline`'s stream into a new frame object
// that names its module by `serial`; the results of Lirex_AcquireFrame.
LIREX_RC acquire_frame(krel::toflib::TofFramePipeline& pipeline, const std::string& serial, uint32_t timeoutMs,
                       Lirex_Frame** frame);

}  // namespace lirex::api
