#pragma once

#include <cstdint>

namespace lirex::sim {

// The faults the virtual module injects, set with LirexSim_SetFault (kinds
// from lirex/lirex_sim.h). One process-wide registry: every face and session
// reads it, so a fault set once applies to whichever link the host uses.
// Every function is thread-safe.

// Stores value for kind; LIREX_SIM_FAULT_NONE clears every fault. Returns 0,
// or -6 for an unknown kind or a value the kind cannot take (negative
// milliseconds, piece sizes or counts; an oversized payload beyond the long
// header's 1,048,575 bytes).
int32_t set_fault(int32_t kind, int32_t value);
void clear_faults();

// Current value of a kind (0 when off or unknown).
int32_t fault_value(int32_t kind);

// The late reply applies to one reply only: returns its delay in ms and
// turns the fault off, or 0 when it is off.
int32_t take_late_reply_ms();

// Counts one command towards the link-loss fault. Returns true for the
// command after whose reply the link drops; the fault is then off again.
bool count_command_for_link_loss();

// Absent faces, read by the link faces and the video bridge.
bool bulk_face_absent();
bool hid_face_absent();
bool bt_radio_absent();
bool video_bridge_absent();

}  // namespace lirex::sim
