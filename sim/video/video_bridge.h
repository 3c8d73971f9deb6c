#pragma once

#include <cstddef>
#include <cstdint>

#include "lirex/toflib.h"
#include "platform/capture_backend.h"

namespace lirex::sim {

// The virtual module's USB video bridge behind the capture seam: one video
// device named with the module's ids, a configurable format list, an
// extension unit with one-byte camera-control properties, and frames at the
// selected format's interval on the device's own streaming thread. The
// LIREX_SIM_FAULT_NO_VIDEO_BRIDGE fault removes the device from the list;
// set during a stream, it unplugs the device: the stream ends by itself.
// Every function is thread-safe.

platform::CaptureBackend& video_bridge_backend();

// The bridge's display name, "vid_04b4&pid_00c3 <node>".
const char* video_bridge_display_name();

// The power-on defaults: the two default formats, no pushed frames,
// extension-unit properties at their initial values.
void reset_video_bridge();

// Returns 0, or -6 for more than 255 formats, a null list with a count, or
// a format with a zero size, bit count or interval, or a frame larger than
// kMaxBridgeFrameBytes.
int32_t set_video_bridge_formats(const toflib_stream_format* formats, size_t count);

// Queues a frame (delivered as given, byte for byte); null with size 0
// returns the bridge to its scene. -6 for a null frame with a size, an empty
// or too large frame; -1 when kMaxPushedFrames are already waiting.
int32_t push_video_bridge_frame(const void* data, size_t size);

// The next frame's sequence number jumps by count, as if the bridge had
// lost that many frames before the host saw them.
void skip_video_bridge_sequence(uint32_t count);

inline constexpr size_t kMaxBridgeFrameBytes = 64u << 20;
inline constexpr size_t kMaxPushedFrames = 64;

// The extension unit: its id, and the selectors it answers (1 to 4 are one
// byte long, 5 is two bytes long).
inline constexpr uint8_t kBridgeExtensionUnitId = 3;
inline constexpr uint8_t kBridgeWideSelector = 5;

}  // namespace lirex::sim
