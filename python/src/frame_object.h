// One frame of the library as a Python object, and the frame wait.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "lirex/lirex.h"

namespace lirex_python {

// Holds one reference on a library frame. The images are computed once,
// on first use, and kept: arrays handed out point into them and keep this
// object alive, so a buffer is never replaced once it exists, and each
// first computation is serialised, since views of one frame may be taken
// from several threads at once.
class Frame {
public:
    Frame(Lirex_Frame* frame, const Lirex_FrameInfo& info) : frame_(frame), info_(info) {}
    ~Frame() { Lirex_ReleaseFrame(frame_); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    const Lirex_FrameInfo& info() const { return info_; }
    const Lirex_Frame* handle() const { return frame_; }

    // The first and second image (the module's range and intensity
    // channels), each info().pixels values; converted on the first call
    // (GIL released), the same pointer on every later one.
    const uint16_t* images();
    // The depth image (millimetres along the viewing axis, as the data
    // bus's depth/image_raw holds it), info().pixels values, computed from
    // the points on the first call as images() is.
    const uint16_t* depth();

private:
    Lirex_Frame* frame_;
    Lirex_FrameInfo info_{};
    std::mutex images_mutex_;
    std::unique_ptr<uint16_t[]> images_;
    std::unique_ptr<uint16_t[]> depth_;
};

// The numpy API is looked up once while the module is imported: a lookup
// made first from two threads at once deadlocks (one holds the lookup's
// guard and waits for the GIL, the other holds the GIL and waits for the
// guard).
void prepare_numpy();

// Waits up to timeout_ms for the next frame of the stream, in short slices
// so that Ctrl-C (KeyboardInterrupt) ends the wait within one slice.
std::unique_ptr<Frame> acquire_frame(void* connection, uint32_t timeout_ms);

// A layout as the package's tuple, in the C struct's field order.
pybind11::tuple layout_tuple(const Lirex_PulsingInfo& layout);

// Adds the Frame class and its views to the module.
void bind_frame(pybind11::module_& m);

}  // namespace lirex_python
