#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lirex/toflib.h"
#include "platform/capture_backend.h"

namespace lirex::sim {

class VirtualModule;

// The virtual modules' USB video bridges behind the capture seam: one video
// device a module, named with the module's ids ("vid_04b4&pid_00c3
// virtual:videoN", N from 0) and carrying its serial number and port path,
// each with its own configurable format list, extension unit with
// one-byte camera-control properties and scene, and frames at the selected
// format's interval on the device's own streaming thread. A module's
// LIREX_SIM_FAULT_NO_VIDEO_BRIDGE fault removes its device from the list;
// set during a stream, it unplugs the device: the stream ends by itself.
// Every function is thread-safe.

// Lists the installed modules' bridges.
platform::CaptureBackend& video_bridge_backend();

// The module's bridge, installed or not (the USB/IP face serves modules of
// its own); null with -ENODEV in *error while its bridge is absent.
std::unique_ptr<platform::CaptureDevice> open_video_bridge(VirtualModule& module, int* error);

// The power-on defaults: the two default formats, no pushed frames,
// extension-unit properties at their initial values, the still scene.
// Without a module: the first one's.
void reset_video_bridge(VirtualModule& module);
void reset_video_bridge();

// Returns 0, or -6 for more than 255 formats, a null list with a count, or
// a format with a zero size, bit count or interval, or a frame larger than
// kMaxBridgeFrameBytes.
int32_t set_video_bridge_formats(VirtualModule& module, const toflib_stream_format* formats, size_t count);

// Queues a frame (delivered as given, byte for byte); null with size 0
// returns the bridge to its scene. -6 for a null frame with a size, an empty
// or too large frame; -1 when kMaxPushedFrames are already waiting.
int32_t push_video_bridge_frame(VirtualModule& module, const void* data, size_t size);

// The next frame's sequence number jumps by count, as if the bridge had
// lost that many frames before the host saw them.
void skip_video_bridge_sequence(VirtualModule& module, uint32_t count);

// The still scene (live false) or the live one from seed (sim/video/video_scene.h).
void set_video_bridge_scene_motion(VirtualModule& module, bool live, uint32_t seed);

inline constexpr size_t kMaxBridgeFrameBytes = 64u << 20;
inline constexpr size_t kMaxPushedFrames = 64;

// The extension unit: its id, and the selectors it answers (1 to 4 are one
// byte long, 5 is two bytes long).
inline constexpr uint8_t kBridgeExtensionUnitId = 3;
inline constexpr uint8_t kBridgeWideSelector = 5;

}  // namespace lirex::sim
