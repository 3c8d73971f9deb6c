#pragma once

#include <cstdint>

#include "commands.h"
#include "held_frame.h"

namespace lirexctl {

// The last lines of 'stream': the frames taken, dropped and missing, and
// with --playback whether the recording ran to its end and what of it was
// stepped over (damaged parts, frames lost in them, frames recorded twice
// or unreadable).
void print_stream_summary(const Invocation& inv, const Session& session, uint64_t frames, double seconds,
                          const SequenceWatch& sequence, bool ended);

}  // namespace lirexctl
