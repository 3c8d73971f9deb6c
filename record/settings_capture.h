#pragma once

#include <string>

#include "lirex/lirex.h"
#include "record/messages.h"

namespace lirex::record {

// Reads what a replay needs to convert frames as the library does now:
// over the control link (when connection is not null) the module's
// settings, pulsing configuration, data format and calibration block; from
// the pipeline its layout and the video bridge's formats (re-expressed in
// 16-bit samples, which gives the pipeline the same layout and frame size).
// Every command is one transaction (see Lirex_SetReplyDrain). 0, or the
// first failing command's result with what in `failed`.
LIREX_RC capture_settings(void* connection, bool host_interleave, SettingsMessage& out, std::string& failed);

}  // namespace lirex::record
