/*
 * Turns library frames into Python objects: acquire_frame waits for one and wraps it in a Frame,
 * and bind_frame exposes its fields and pixel data. Images, depth and raw bytes are handed out as
 * read-only numpy views on memory the frame keeps, while points, planes, raw samples and the point
 * record are converted into a new buffer on each call. The conversions run with the GIL released
 * through unlocked(), and check() raises a failing result once the GIL is back.
 */
#include "frame_object.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bus/frame_messages.h"
#include "interpreter.h"

namespace py = pybind11;

namespace lirex_python {

namespace {

// Long enough to cost nothing, short enough that Ctrl-C feels immediate.
constexpr uint32_t kWaitSliceMs = 50;

void make_read_only(py::array& view)
{
    // pybind11 marks an array whose base is not itself an array as writeable, so the flag has to
    // be cleared on the finished view.
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
}

// A read-only (lines, pulses) view of one of the frame's images, keeping
// the frame alive.
py::array shared_image(py::object self, const uint16_t* data)
{
    const auto& info = self.cast<Frame&>().info();
    // Passing self as the base makes numpy point at data instead of copying it, and holds a
    // reference on the Frame for as long as the array lives. Strides are in bytes: with 640 pulses
    // a line, one line is 1,280 bytes and one pixel 2.
    py::array view(py::dtype::of<uint16_t>(),
                   {static_cast<py::ssize_t>(info.lines), static_cast<py::ssize_t>(info.pulses)},
                   {static_cast<py::ssize_t>(info.pulses * sizeof(uint16_t)), static_cast<py::ssize_t>(sizeof(uint16_t))},
                   data, self);
    // The frame's memory is shared; nobody may write through the view.
    make_read_only(view);
    return view;
}

py::array image_view(py::object self, bool first)
{
    auto& frame = self.cast<Frame&>();
    const uint16_t* images = frame.images();
    // Both images sit in one buffer, so the second starts info().pixels values after the first.
    return shared_image(self, first ? images : images + frame.info().pixels);
}

py::array depth_view(py::object self) { return shared_image(self, self.cast<Frame&>().depth()); }

py::array raw_view(py::object self)
{
    auto& frame = self.cast<Frame&>();
    const uint8_t* data = nullptr;
    size_t size = 0;
    check(Lirex_FrameGetRaw(frame.handle(), &data, &size), "reading the raw frame");
    // The bytes belong to the library frame, so here too self is the base that keeps them valid
    // while the array is in use.
    py::array view(py::dtype::of<uint8_t>(), {static_cast<py::ssize_t>(size)}, {1}, data, self);
    make_read_only(view);
    return view;
}

py::array_t<float> points_view(const Frame& frame)
{
    const auto& info = frame.info();
    py::array_t<float> points(
        {static_cast<py::ssize_t>(info.lines), static_cast<py::ssize_t>(info.pulses), py::ssize_t{4}});
    // The pointer is taken while the GIL is held; the lambda below then touches plain memory only,
    // never the Python array.
    float* out = points.mutable_data();
    check(unlocked([&] { return Lirex_FrameGetPoints(frame.handle(), out, info.pixels); }),
          "converting the frame's points");
    return points;
}

py::array_t<uint32_t> planes_view(const Frame& frame, bool interleave)
{
    const auto& info = frame.info();
    py::array_t<uint32_t> planes({static_cast<py::ssize_t>(info.samples)});
    uint32_t* out = planes.mutable_data();
    check(unlocked([&] { return Lirex_FrameGetPlanes(frame.handle(), interleave ? 1 : 0, out, info.samples); }),
          "converting the frame's planes");
    return planes;
}

py::array_t<uint32_t> raw_samples_view(const Frame& frame)
{
    const auto& info = frame.info();
    py::array_t<uint32_t> samples({static_cast<py::ssize_t>(info.samples)});
    uint32_t* out = samples.mutable_data();
    check(unlocked([&] { return Lirex_FrameGetRawSamples(frame.handle(), out, info.samples); }),
          "widening the frame's raw samples");
    return samples;
}

py::bytes point_record(const Frame& frame)
{
    // A fixed 320 bytes plus 16 for each pixel, so 1,000 pixels need 16,320. The size_t factor
    // widens the product before it is computed.
    const size_t bytes = 320 + size_t{16} * frame.info().pixels;
    std::string record(bytes, '\0');
    check(unlocked([&] { return Lirex_FrameGetPointRecord(frame.handle(), record.data(), bytes); }),
          "converting the frame's point record");
    // Copies the record into a Python bytes object, so the local string may go away.
    return py::bytes(record);
}

}  // namespace

// Shared by a frame's _layout, module_pulsing_info and pulsing_info, so a change of order reaches
// all three.
py::tuple layout_tuple(const Lirex_PulsingInfo& p)
{
    return py::make_tuple(p.interleave, p.pulsingParam, p.pulses, p.lines, p.pulsesEffective, p.linesEffective,
                          p.samples, p.bytesPerPixel);
}

const uint16_t* Frame::images()
{
    // The GIL is released before the mutex is taken, and the mutex is released before the GIL is
    // taken back. Taking the mutex with the GIL held could deadlock: a waiting thread would keep
    // the GIL from the one that is converting.
    const int32_t rc = unlocked([&] {
        std::lock_guard lock(images_mutex_);
        if (images_) {
            return int32_t{LIREX_RC_SUCCESS};
        }
        auto images = std::make_unique<uint16_t[]>(size_t{info_.pixels} * 2);
        const int32_t converted =
            Lirex_FrameGetImages(frame_, images.get(), images.get() + info_.pixels, info_.pixels);
        // Stored only on success, so a failed conversion leaves images_ empty and the next call
        // tries again.
        if (converted == LIREX_RC_SUCCESS) {
            images_ = std::move(images);
        }
        return converted;
    });
    check(rc, "converting the frame's images");
    // Read without the mutex: past check() the buffer exists, and it is not replaced before the
    // Frame is destroyed.
    return images_.get();
}

const uint16_t* Frame::depth()
{
    const int32_t rc = unlocked([&] {
        std::lock_guard lock(images_mutex_);
        if (depth_) {
            return int32_t{LIREX_RC_SUCCESS};
        }
        // A temporary of four floats per pixel, dropped once the depth values are taken from it.
        std::vector<float> points(size_t{info_.pixels} * 4);
        const int32_t converted = Lirex_FrameGetPoints(frame_, points.data(), info_.pixels);
        if (converted == LIREX_RC_SUCCESS) {
            auto depth = std::make_unique<uint16_t[]>(info_.pixels);
            for (size_t i = 0; i < info_.pixels; ++i) {
                // Takes the third of each pixel's four floats; for pixel 3 that is element 14.
                depth[i] = lirex::bus::depth_mm_of(points[i * 4 + 2]);
            }
            depth_ = std::move(depth);
        }
        return converted;
    });
    check(rc, "converting the frame's points");
    return depth_.get();
}

void prepare_numpy()
{
    // These are the element types that the views in this file create; a view of a new type belongs
    // in this list too.
    py::dtype::of<uint16_t>();
    py::dtype::of<uint8_t>();
    py::dtype::of<uint32_t>();
    py::dtype::of<float>();
}

std::unique_ptr<Frame> acquire_frame(void* connection, uint32_t timeout_ms)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    Lirex_Frame* frame = nullptr;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // A negative remainder is clamped to 0, so a timeout of 0 still asks once without waiting.
        // A timeout of 120 ms is waited in slices of about 50, 50 and 20 ms.
        const auto slice = static_cast<uint32_t>(std::clamp<int64_t>(left, 0, kWaitSliceMs));
        const int32_t rc = unlocked([&] { return Lirex_AcquireFrame(connection, slice, &frame); });
        if (rc == LIREX_RC_SUCCESS) {
            break;
        }
        // A timeout before the deadline only ends a slice and goes round again. Any other result,
        // or a timeout at the deadline, makes check() throw, so the loop is left with a frame or
        // an exception.
        if (rc != LIREX_RC_TIMEOUT || clock::now() >= deadline) {
            check(rc, "waiting for a frame");
        }
        raise_pending_signals();
    }
    Lirex_FrameInfo info{};
    const int32_t info_rc = Lirex_FrameGetInfo(frame, &info);
    if (info_rc != LIREX_RC_SUCCESS) {
        // No Frame owns the reference yet, so it has to be given back here before check() throws.
        Lirex_ReleaseFrame(frame);
        check(info_rc, "reading the frame's info");
    }
    return std::make_unique<Frame>(frame, info);
}

void bind_frame(py::module_& m)
{
    // No constructor is bound, so Python gets frames from acquire_frame alone. The image, depth
    // and raw accessors take the Python object rather than a Frame reference, because their arrays
    // need it as their base.
    py::class_<Frame>(m, "Frame")
        .def_property_readonly("_handle", [](const Frame& f) { return reinterpret_cast<uintptr_t>(f.handle()); })
        .def_property_readonly("sequence", [](const Frame& f) { return f.info().sequence; })
        .def_property_readonly("timestamp", [](const Frame& f) { return f.info().monotonicNs; })
        .def_property_readonly("realtime_ns", [](const Frame& f) { return f.info().realtimeNs; })
        .def_property_readonly("dropped_before", [](const Frame& f) { return f.info().droppedBefore; })
        .def_property_readonly("lines", [](const Frame& f) { return f.info().lines; })
        .def_property_readonly("pulses", [](const Frame& f) { return f.info().pulses; })
        .def_property_readonly("samples", [](const Frame& f) { return f.info().samples; })
        .def_property_readonly("channels", [](const Frame& f) { return f.info().channels; })
        .def_property_readonly("data_format", [](const Frame& f) { return f.info().dataFormat; })
        .def_property_readonly("raw_bytes", [](const Frame& f) { return f.info().rawBytes; })
        .def_property_readonly("module_serial", [](const Frame& f) {
            const auto& serial = f.info().moduleSerial;
            // strnlen stops at the field's size, so a serial number that fills the whole field
            // needs no terminating zero.
            return std::string(serial, strnlen(serial, sizeof serial));
        })
        .def_property_readonly("_layout", [](const Frame& f) { return layout_tuple(f.info().layout); })
        .def_property_readonly("range", [](py::object self) { return image_view(self, true); })
        .def_property_readonly("depth", &depth_view)
        .def_property_readonly("intensity", [](py::object self) { return image_view(self, false); })
        .def("raw", &raw_view)
        .def("raw_samples", &raw_samples_view)
        .def("planes", &planes_view, py::arg("interleave") = false)
        .def("points", &points_view)
        .def("point_record", &point_record);
}

}  // namespace lirex_python
