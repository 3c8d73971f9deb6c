#pragma once

#include <chrono>
#include <optional>

#include "lirex/toflib.h"
#include "toflib/Frame.h"

namespace krel::toflib {

// The oldest frame queued on a connected context, with its stamp and the
// count of frames the queue dropped before it, waiting up to `wait` for
// one. None when no frame came in time or the context is not connected.
// The frame API of the library takes frames this way; the toflib_ exports
// keep handing out the newest frame's bytes only.
std::optional<Frame> take_next_frame(toflib_context* ctx, std::chrono::milliseconds wait);

}  // namespace krel::toflib
