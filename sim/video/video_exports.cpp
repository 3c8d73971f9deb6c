/*
 * C entry points that forward to the video bridge. Setting formats and pushing frames run under a
 * catch-all that returns LIREX_RC_FAILURE, so nothing those two throw reaches a C caller.
 */
#include "lirex/lirex_sim.h"
#include "sim/video/video_bridge.h"

extern "C" {

LIREX_API int32_t LirexSim_SetStreamFormats(const toflib_stream_format* formats, size_t count)
{
    try {
        return lirex::sim::set_video_bridge_formats(formats, count);
    } catch (...) {
        return LIREX_RC_FAILURE;
    }
}

LIREX_API int32_t LirexSim_PushFrame(const void* data, size_t size)
{
    try {
        return lirex::sim::push_video_bridge_frame(data, size);
    } catch (...) {
        return LIREX_RC_FAILURE;
    }
}

LIREX_API int32_t LirexSim_SkipFrameSequence(uint32_t count)
{
    lirex::sim::skip_video_bridge_sequence(count);
    return 0;
}

}  // extern "C"
