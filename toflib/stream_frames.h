#pragma once

#include <chrono>
#include <optional>

#include "lirex/toflib.h"
#include "toflib/Frame.h"
#include "toflib/bridge_binding.h"

namespace krel::toflib {

// The oldest frame queued on a connected context, with its stamp and the
// count of frames the queue dropped before it, waiting up to `wait` for
// one. None when no frame came in time or the context is not connected.
// The frame API of the library takes frames this way; the toflib_ exports
// keep handing out the newest frame's bytes only.
std::optional<Frame> take_next_frame(toflib_context* ctx, std::chrono::milliseconds wait);

// Whether a connected context's bridge went away (unplugged) since it was
// connected: its frame waits end at once, and it has to be disconnected
// and connected again once the bridge is back.
bool stream_lost(toflib_context* ctx);

// Copies the newest frame into `buffer` (the frame size set on the context)
// waiting up to the frame wait for one; false when none came, with
// `buffer` untouched. toflib_stream_get_frame cannot tell the two apart.
bool take_latest_frame(toflib_context* ctx, void* buffer);

// Binds a context's bridge before its connect (toflib/bridge_binding.h);
// a context bound by nothing takes the first bridge found.
void bind_bridge(toflib_context* ctx, const BridgeBinding& binding);

}  // namespace krel::toflib
