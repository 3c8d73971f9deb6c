/*
 * Fills one constant table with the library's stream functions and hands out a reference to it,
 * which stays valid until the program exits.
 */
#include "tof/stream_library.h"

#include "toflib/stream_frames.h"

namespace krel::toflib {

const StreamLibrary& toflib_stream_library()
{
    // Entries are positional and must follow StreamLibrary's member order: destroy and disconnect
    // share a signature, so swapping them would still compile.
    static const StreamLibrary library{toflib_create,         toflib_destroy,          toflib_connect,
                                       toflib_disconnect,     toflib_get_frame_size,   toflib_set_frame_size,
                                       toflib_get_queue_size, toflib_stream_get_formats, toflib_stream_set_format,
                                       toflib_stream_start,   toflib_stream_stop,      toflib_stream_get_frame,
                                       take_next_frame,       stream_lost,             take_latest_frame,
                                       bind_bridge};
    return library;
}

}  // namespace krel::toflib
