/*
 * toflib: raw ToF frames from the module's USB video bridge.
 *
 * Every function returns TOFLIB_OK (0), TOFLIB_ERROR (1: bad argument, not
 * connected, or a failure of the bridge) or TOFLIB_INVALID_STATE (17: the
 * stream refused the request in its current state). A failed check changes
 * nothing.
 *
 * Threading: calls on one context are not serialised; do not destroy or
 * disconnect a context while another thread is inside a call on it. Frames
 * are captured on the library's own capture thread.
 */
#ifndef LIREX_TOFLIB_H
#define LIREX_TOFLIB_H

#include <stdint.h>

#include "lirex/lirex.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TOFLIB_OK = 0,
    TOFLIB_ERROR = 1,
    TOFLIB_INVALID_STATE = 17
};

/* One video format of the bridge; AvgTimePerFrame in microseconds. */
typedef struct toflib_stream_format {
    uint32_t FrameWidth;
    uint32_t FrameHeight;
    uint32_t PixelBitCount;
    uint32_t AvgTimePerFrame;
} toflib_stream_format;

typedef struct toflib_context toflib_context;

/* Creates an idle, unconnected context. */
LIREX_API int32_t toflib_create(toflib_context** out);
/* Disconnects (if connected) and frees the context; stops the capture. */
LIREX_API int32_t toflib_destroy(toflib_context* ctx);
/* Finds the bridge, lists its formats, starts the worker; writes type 2.
 * 1 when already connected or the bridge is not found. */
LIREX_API int32_t toflib_connect(toflib_context* ctx, int32_t* type);
/* Ends the worker thread (joins it). 1 when not connected. */
LIREX_API int32_t toflib_disconnect(toflib_context* ctx);
/* Expected bytes per frame. */
LIREX_API int32_t toflib_get_frame_size(toflib_context* ctx, int32_t* size);
LIREX_API int32_t toflib_set_frame_size(toflib_context* ctx, int32_t size);
/* Frames waiting in the queue (at most 8 are kept, the oldest dropped). */
LIREX_API int32_t toflib_get_queue_size(toflib_context* ctx, int32_t* size);
/* Empties the queue, starts, copies count newest frames back to back into
 * buffer, stops. Needs a connected, idle stream. Blocks up to 1 s a frame. */
LIREX_API int32_t toflib_read(toflib_context* ctx, int32_t count, void* buffer);
/* Copies the newest frame into buffer (waits up to 1 s; unchanged without one). */
LIREX_API int32_t toflib_get_test_data(toflib_context* ctx, void* buffer);
/* Starts the stream in the test state; 17 unless idle. */
LIREX_API int32_t toflib_start_test_capture(toflib_context* ctx);
/* 0 trace .. 6 off for every logger; 1 outside 0..6. */
LIREX_API int32_t toflib_set_logging_level(int32_t level);
/* Writes the format count and records (room for up to 255). */
LIREX_API int32_t toflib_stream_get_formats(toflib_context* ctx, uint8_t* count,
                                            toflib_stream_format* formats);
/* Stops the stream, selects format index, starts the stream. */
LIREX_API int32_t toflib_stream_set_format(toflib_context* ctx, uint8_t index);
/* 17 unless idle. */
LIREX_API int32_t toflib_stream_start(toflib_context* ctx);
/* 17 unless streaming or in test; empties the queue. */
LIREX_API int32_t toflib_stream_stop(toflib_context* ctx);
/* Copies the newest frame into buffer (waits up to 1 s; unchanged without one). */
LIREX_API int32_t toflib_stream_get_frame(toflib_context* ctx, void* buffer);
/* Writes 0: there is no FTDI component. */
LIREX_API int32_t toflib_get_ftdi_lib_version(int32_t* version);

#ifdef __cplusplus
}
#endif

#endif /* LIREX_TOFLIB_H */
