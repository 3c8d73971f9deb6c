#pragma once

#include "lirex/lirex.h"

namespace krel::toflib {

class TofFramePipeline;

// What the pipeline reads from its module over the module's command
// channel (TofFramePipeline::control()).

// The calibration blob's depth-correction values go to the depth-correction
// object. The result of the read; a rejected header still counts as read.
LIREX_RC read_calibration(TofFramePipeline& pipeline);

// Pulsing configuration and data format, applied in that order. A failed
// read ends it with its result. A pulsing configuration the pipeline
// refuses (-6) is noted, so frames are not converted in a layout the
// module does not use, and the data format is still read and applied; the
// result is then -6.
LIREX_RC read_startup_info(TofFramePipeline& pipeline);

}  // namespace krel::toflib
