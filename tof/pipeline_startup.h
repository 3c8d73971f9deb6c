#pragma once

#include "lirex/lirex.h"

namespace krel::toflib {

class TofFramePipeline;

// What the pipeline reads from the module over its own temporary USB
// control connection (closed again on every path). libHandle is the
// library context.

// The calibration blob's depth-correction values go to the depth-correction
// object. -12 when the connection does not open, else the result of the
// read; a rejected header still counts as read.
LIREX_RC read_calibration(TofFramePipeline& pipeline, void* libHandle);

// Pulsing configuration and data format, applied in that order. -12 when
// the connection does not open; a failed read ends it with its result. A
// pulsing configuration the pipeline refuses (-6) is noted, so frames are
// not converted in a layout the module does not use, and the data format
// is still read and applied; the result is then -6.
LIREX_RC read_startup_info(TofFramePipeline& pipeline, void* libHandle);

}  // namespace krel::toflib
