#pragma once

#include <chrono>
#include <optional>

#include "lirex/toflib.h"
#include "toflib/Frame.h"
#include "toflib/bridge_binding.h"

namespace krel::toflib {

// The toflib_ exports the frame pipeline uses, as a table so stream
// control and acquisition can be driven without a video bridge.
// toflib_stream_library() forwards to the library's own exports.
struct StreamLibrary {
    int32_t (*create)(toflib_context** out);
    int32_t (*destroy)(toflib_context* ctx);
    int32_t (*connect)(toflib_context* ctx, int32_t* type);
    int32_t (*disconnect)(toflib_context* ctx);
    int32_t (*get_frame_size)(toflib_context* ctx, int32_t* size);
    int32_t (*set_frame_size)(toflib_context* ctx, int32_t size);
    int32_t (*get_queue_size)(toflib_context* ctx, int32_t* size);
    int32_t (*get_formats)(toflib_context* ctx, uint8_t* count, toflib_stream_format* formats);
    int32_t (*set_format)(toflib_context* ctx, uint8_t index);
    int32_t (*start)(toflib_context* ctx);
    int32_t (*stop)(toflib_context* ctx);
    int32_t (*get_frame)(toflib_context* ctx, void* buffer);
    // The oldest queued frame with its stamp (toflib/stream_frames.h).
    std::optional<Frame> (*take_next)(toflib_context* ctx, std::chrono::milliseconds wait);
    // Whether the context's bridge went away (toflib/stream_frames.h); a
    // table without it has a bridge that never goes.
    bool (*lost)(toflib_context* ctx) = nullptr;
    // The newest frame, false when none came in the frame wait
    // (toflib/stream_frames.h); a table without it repeats the previous
    // frame through get_frame.
    bool (*take_latest)(toflib_context* ctx, void* buffer) = nullptr;
    // Names the context's bridge before its connect (toflib/stream_frames.h);
    // a table without it has one bridge only.
    void (*bind)(toflib_context* ctx, const BridgeBinding& binding) = nullptr;
};

const StreamLibrary& toflib_stream_library();

}  // namespace krel::toflib
