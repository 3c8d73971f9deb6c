// The native half of the `lirex` Python package: thin wrappers over the C
// API. Every call into the library releases the GIL, so other Python
// threads run while a command or a frame wait blocks, and a library thread
// that logs (and so takes the GIL in the log handler) can never wait on a
// thread that holds the GIL while it waits on the library. Results other
// than success become exceptions of `lirex._errors`.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"

#include "bus/frame_messages.h"

namespace py = pybind11;

namespace {

// A library result that is not success, on its way to Python.
struct ResultError {
    int32_t rc;
    std::string context;
};

void check(int32_t rc, const char* context)
{
    if (rc != LIREX_RC_SUCCESS) {
        throw ResultError{rc, context};
    }
}

// Runs a library call with the GIL released.
template <typename Call>
int32_t unlocked(Call&& call)
{
    py::gil_scoped_release release;
    return call();
}

void* as_handle(uintptr_t value) { return reinterpret_cast<void*>(value); }
uintptr_t from_handle(void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// ---------------------------------------------------------------------
// Logging: one process-wide Python callable, called with the GIL held.

std::mutex g_log_mutex;
py::object* g_log_callable = nullptr;  // owned; freed with the GIL held
std::atomic<bool> g_log_enabled{false};

void log_trampoline(int32_t level, const char* message, void*)
{
    if (!g_log_enabled.load(std::memory_order_acquire) || Py_IsInitialized() == 0) {
        return;
    }
    py::gil_scoped_acquire gil;
    std::lock_guard lock(g_log_mutex);
    if (g_log_callable == nullptr) {
        return;
    }
    try {
        (*g_log_callable)(level, message != nullptr ? message : "");
    } catch (py::error_already_set& error) {
        // A failing log handler must not take a library thread down.
        error.discard_as_unraisable("lirex log handler");
    }
}

void set_log_callable(py::object callable)
{
    const bool on = !callable.is_none();
    // Switch the library's handler first, so no call arrives for a callable
    // that is being replaced.
    g_log_enabled.store(false, std::memory_order_release);
    {
        const int32_t rc = unlocked([&] { return Lirex_SetLogHandler(on ? log_trampoline : nullptr, nullptr); });
        check(rc, "setting the log handler");
    }
    {
        std::lock_guard lock(g_log_mutex);
        delete g_log_callable;
        g_log_callable = on ? new py::object(std::move(callable)) : nullptr;
    }
    g_log_enabled.store(on, std::memory_order_release);
}

// ---------------------------------------------------------------------
// Frames

// One frame of the library, held by Python. Views computed once are kept
// here, so arrays handed out share this memory and keep the frame alive.
class Frame {
public:
    Frame(Lirex_Frame* frame, const Lirex_FrameInfo& info) : frame_(frame), info_(info) {}
    ~Frame() { Lirex_ReleaseFrame(frame_); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    const Lirex_FrameInfo& info() const { return info_; }
    const Lirex_Frame* handle() const { return frame_; }

    // The two 16-bit images, computed on first use.
    void ensure_images()
    {
        if (!images_.empty()) {
            return;
        }
        std::vector<uint16_t> images(size_t{info_.pixels} * 2);
        const int32_t rc = unlocked([&] {
            return Lirex_FrameGetImages(frame_, images.data(), images.data() + info_.pixels, info_.pixels);
        });
        check(rc, "converting the frame's images");
        // Another thread may have filled them while this one ran without
        // the GIL; views of those must stay valid.
        if (images_.empty()) {
            images_ = std::move(images);
        }
    }
    const uint16_t* first_image() const { return images_.data(); }
    const uint16_t* second_image() const { return images_.data() + info_.pixels; }

    // The depth image (millimetres along the viewing axis, as the data
    // bus's depth/image_raw holds it), computed from the points on first use.
    const uint16_t* depth_image()
    {
        if (depth_.empty()) {
            std::vector<float> points(size_t{info_.pixels} * 4);
            const int32_t rc = unlocked([&] { return Lirex_FrameGetPoints(frame_, points.data(), info_.pixels); });
            check(rc, "converting the frame's points");
            std::vector<uint16_t> depth(info_.pixels);
            for (size_t i = 0; i < depth.size(); ++i) {
                depth[i] = lirex::bus::depth_mm_of(points[i * 4 + 2]);
            }
            if (depth_.empty()) {  // as for the images
                depth_ = std::move(depth);
            }
        }
        return depth_.data();
    }

private:
    Lirex_Frame* frame_;
    Lirex_FrameInfo info_{};
    std::vector<uint16_t> images_;
    std::vector<uint16_t> depth_;
};

std::vector<py::ssize_t> image_shape(const Lirex_FrameInfo& info)
{
    return {static_cast<py::ssize_t>(info.lines), static_cast<py::ssize_t>(info.pulses)};
}

// A read-only (lines, pulses) view of one of the frame's images, keeping
// the frame alive.
py::array shared_image(py::object self, const uint16_t* data)
{
    const auto& info = self.cast<Frame&>().info();
    py::array view(py::dtype::of<uint16_t>(), image_shape(info),
                   {static_cast<py::ssize_t>(info.pulses * sizeof(uint16_t)), static_cast<py::ssize_t>(sizeof(uint16_t))},
                   data, self);
    // The frame's memory is shared; nobody may write through the view.
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

py::array image_view(py::object self, bool first)
{
    auto& frame = self.cast<Frame&>();
    frame.ensure_images();
    return shared_image(self, first ? frame.first_image() : frame.second_image());
}

py::array depth_view(py::object self)
{
    auto& frame = self.cast<Frame&>();
    return shared_image(self, frame.depth_image());
}

py::array raw_view(py::object self)
{
    auto& frame = self.cast<Frame&>();
    const uint8_t* data = nullptr;
    size_t size = 0;
    check(Lirex_FrameGetRaw(frame.handle(), &data, &size), "reading the raw frame");
    py::array view(py::dtype::of<uint8_t>(), {static_cast<py::ssize_t>(size)}, {1}, data, self);
    py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    return view;
}

py::array_t<float> points_view(const Frame& frame)
{
    const auto& info = frame.info();
    py::array_t<float> points({static_cast<py::ssize_t>(info.lines), static_cast<py::ssize_t>(info.pulses),
                               py::ssize_t{4}});
    float* out = points.mutable_data();
    const int32_t rc = unlocked([&] { return Lirex_FrameGetPoints(frame.handle(), out, info.pixels); });
    check(rc, "converting the frame's points");
    return points;
}

py::array_t<uint32_t> planes_view(const Frame& frame, bool interleave)
{
    const auto& info = frame.info();
    py::array_t<uint32_t> planes({static_cast<py::ssize_t>(info.samples)});
    uint32_t* out = planes.mutable_data();
    const int32_t rc = unlocked(
        [&] { return Lirex_FrameGetPlanes(frame.handle(), interleave ? 1 : 0, out, info.samples); });
    check(rc, "converting the frame's planes");
    return planes;
}

py::array_t<uint32_t> raw_samples_view(const Frame& frame)
{
    const auto& info = frame.info();
    py::array_t<uint32_t> samples({static_cast<py::ssize_t>(info.samples)});
    uint32_t* out = samples.mutable_data();
    const int32_t rc =
        unlocked([&] { return Lirex_FrameGetRawSamples(frame.handle(), out, info.samples); });
    check(rc, "widening the frame's raw samples");
    return samples;
}

py::bytes point_record(const Frame& frame)
{
    const size_t bytes = 320 + size_t{16} * frame.info().pixels;
    std::string record(bytes, '\0');
    const int32_t rc = unlocked([&] { return Lirex_FrameGetPointRecord(frame.handle(), record.data(), bytes); });
    check(rc, "converting the frame's point record");
    return py::bytes(record);
}

std::unique_ptr<Frame> acquire_frame(uintptr_t connection, uint32_t timeout_ms)
{
    Lirex_Frame* frame = nullptr;
    const int32_t rc = unlocked([&] { return Lirex_AcquireFrame(as_handle(connection), timeout_ms, &frame); });
    check(rc, "waiting for a frame");
    Lirex_FrameInfo info{};
    const int32_t info_rc = Lirex_FrameGetInfo(frame, &info);
    if (info_rc != LIREX_RC_SUCCESS) {
        Lirex_ReleaseFrame(frame);
        check(info_rc, "reading the frame's info");
    }
    return std::make_unique<Frame>(frame, info);
}

py::dict layout_dict(const Lirex_PulsingInfo& p)
{
    py::dict d;
    d["interleave"] = p.interleave;
    d["pulsing_param"] = p.pulsingParam;
    d["pulses"] = p.pulses;
    d["lines"] = p.lines;
    d["pulses_effective"] = p.pulsesEffective;
    d["lines_effective"] = p.linesEffective;
    d["samples"] = p.samples;
    d["bytes_per_pixel"] = p.bytesPerPixel;
    return d;
}

// ---------------------------------------------------------------------
// Device commands

py::tuple get_pulsing(uintptr_t c, uint32_t selector)
{
    Lirex_TofPulsingConfig p{};
    check(unlocked([&] { return Lirex_GetTofPulsingConfig(as_handle(c), &p, selector); }), "reading pulsing");
    return py::make_tuple(p.mode, p.pulsesPerLine, p.interleave, p.pulsingParam, p.extra1, p.extra2);
}

void set_pulsing(uintptr_t c, uint32_t mode, uint16_t pulses, uint32_t interleave, uint32_t param, int32_t extra1,
                 int32_t extra2, uint32_t selector)
{
    const Lirex_TofPulsingConfig p{mode, pulses, interleave, param, extra1, extra2};
    check(unlocked([&] { return Lirex_SetTofPulsingConfig(as_handle(c), &p, selector); }), "setting pulsing");
}

using GetOne = LIREX_RC (*)(void*, uint32_t*, uint32_t);
using SetOne = LIREX_RC (*)(void*, uint32_t, uint32_t);

template <GetOne Get>
uint32_t get_one(uintptr_t c, uint32_t selector)
{
    uint32_t value = 0;
    check(unlocked([&] { return Get(as_handle(c), &value, selector); }), "reading a setting");
    return value;
}

template <SetOne Set>
void set_one(uintptr_t c, uint32_t value, uint32_t selector)
{
    check(unlocked([&] { return Set(as_handle(c), value, selector); }), "changing a setting");
}

py::bytes spi_peek(uintptr_t c, uint32_t device, uint16_t address, uint8_t count)
{
    uint8_t data[7] = {};
    check(unlocked([&] { return Lirex_SpiPeek(as_handle(c), device, address, count, data); }), "reading SPI");
    return py::bytes(reinterpret_cast<const char*>(data), count);
}

void spi_poke(uintptr_t c, uint32_t device, uint16_t address, const std::string& bytes)
{
    uint8_t data[7] = {};
    std::memcpy(data, bytes.data(), bytes.size());
    const auto count = static_cast<uint8_t>(bytes.size());
    check(unlocked([&] { return Lirex_SpiPoke(as_handle(c), device, address, count, data); }), "writing SPI");
}

py::bytes get_calibration(uintptr_t c)
{
    std::vector<uint8_t> data(65536);
    uint32_t size = 0;
    check(unlocked([&] { return Lirex_GetCalData(as_handle(c), &size, data.data()); }), "reading the calibration");
    return py::bytes(reinterpret_cast<const char*>(data.data()), size);
}

void set_calibration(uintptr_t c, const std::string& blob)
{
    const auto size = static_cast<uint32_t>(blob.size());
    const auto* data = reinterpret_cast<const uint8_t*>(blob.data());
    check(unlocked([&] { return Lirex_SetCalData(as_handle(c), size, data); }), "writing the calibration");
}

py::list streaming_formats()
{
    uint8_t count = 0;
    std::array<Lirex_StreamingFormatInfo, 16> formats{};
    check(unlocked([&] { return Lirex_UVC_GetStreamingFormats(&count, formats.data()); }), "listing stream formats");
    py::list out;
    for (uint8_t i = 0; i < count && i < formats.size(); ++i) {
        out.append(py::make_tuple(formats[i].pulses, formats[i].lines, formats[i].frameInterval));
    }
    return out;
}

// The error classes live in Python (lirex/_errors.py); a result error is
// turned into one of them there.
void translate_result_error(std::exception_ptr pointer)
{
    try {
        if (pointer) {
            std::rethrow_exception(pointer);
        }
    } catch (const ResultError& error) {
        py::object errors = py::module_::import("lirex._errors");
        py::object exception = errors.attr("error_for")(error.rc, error.context);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    }
}

}  // namespace

PYBIND11_MODULE(_native, m)
{
    m.doc() = "Native calls of the lirex package; use the `lirex` module instead.";
    py::register_exception_translator(&translate_result_error);

    m.def("library_version", [] {
        Lirex_LibraryInfo info{};
        check(Lirex_GetLibraryInfo(&info), "reading the library version");
        return py::make_tuple(info.major, info.minor, info.patch);
    });
    m.def("open_library", [] {
        void* handle = nullptr;
        check(unlocked([&] { return Lirex_OpenLibrary(&handle); }), "opening the library");
        return from_handle(handle);
    });
    m.def("close_library", [](uintptr_t h) {
        check(unlocked([&] { return Lirex_CloseLibrary(as_handle(h)); }), "closing the library");
    });
    m.def("set_reply_drain", [](uint32_t ms) { check(Lirex_SetReplyDrain(ms), "setting the reply drain"); });
    m.def("get_reply_drain", [] {
        uint32_t ms = 0;
        check(Lirex_GetReplyDrain(&ms), "reading the reply drain");
        return ms;
    });
    m.def("set_log_handler", &set_log_callable, py::arg("callable").none(true));
    m.def("set_log_level", [](int32_t level) { check(Lirex_SetLogLevel(level), "setting the log level"); });

    m.def("open_serial", [](uintptr_t lib, const std::string& path) {
        void* connection = nullptr;
        const Lirex_SerialInfo info{path.c_str(), 115200, 0, 1};
        check(unlocked([&] { return Lirex_OpenConnectionRs232(as_handle(lib), info, &connection); }),
              "opening the serial link");
        return from_handle(connection);
    });
    m.def("open_usb", [](uintptr_t lib, const std::string& serial) {
        void* connection = nullptr;
        const Lirex_USBInfo info{4, serial.c_str()};
        check(unlocked([&] { return Lirex_OpenConnectionUsb(as_handle(lib), info, &connection); }),
              "opening the USB link");
        return from_handle(connection);
    });
    m.def("open_bluetooth", [](uintptr_t lib, const std::string& address) {
        void* connection = nullptr;
        const std::wstring wide(address.begin(), address.end());
        int unused_context = 0;
        Lirex_ConnectionInfo info{};
        info.bluetooth.address = wide.c_str();
        info.bluetooth.context = &unused_context;
        check(unlocked([&] { return Lirex_OpenConnection(as_handle(lib), LIREX_CONNECTION_BLUETOOTH, info, &connection); }),
              "opening the Bluetooth link");
        return from_handle(connection);
    });
    m.def("set_usb_serial_number", [](const std::string& serial) {
        check(Lirex_SetUsbSerialNumber(serial.c_str()), "choosing the USB module");
    });
    m.def("usb_identity", [] {
        Lirex_UsbIdentity identity{};
        check(Lirex_GetUsbIdentity(&identity), "reading the USB identity");
        py::dict d;
        d["manufacturer"] = std::string(identity.manufacturer, strnlen(identity.manufacturer, sizeof identity.manufacturer));
        d["product"] = std::string(identity.product, strnlen(identity.product, sizeof identity.product));
        d["serial"] = std::string(identity.serial, strnlen(identity.serial, sizeof identity.serial));
        return d;
    });
    m.def("close_connection", [](uintptr_t c) {
        check(unlocked([&] { return Lirex_CloseConnection(as_handle(c)); }), "closing the connection");
    });

    m.def("get_pulsing", &get_pulsing);
    m.def("set_pulsing", &set_pulsing);
    m.def("get_sensing_state", &get_one<Lirex_GetSensingState>);
    m.def("set_sensing_state", &set_one<Lirex_SetSensingState>);
    m.def("get_data_interface", &get_one<Lirex_GetSensingDataInterface>);
    m.def("set_data_interface", &set_one<Lirex_SetSensingDataInterface>);
    m.def("get_data_format", &get_one<Lirex_GetTofDataFormat>);
    m.def("set_data_format", &set_one<Lirex_SetTofDataFormat>);
    m.def("get_dout_b_scale", &get_one<Lirex_GetDOutBScale>);
    m.def("set_dout_b_scale", &set_one<Lirex_SetDOutBScale>);
    m.def("get_tx_fall_rise", [](uintptr_t c, uint32_t selector) {
        uint32_t fall = 0;
        uint32_t rise = 0;
        check(unlocked([&] { return Lirex_GetTxFallRise(as_handle(c), &fall, &rise, selector); }), "reading tx-fall-rise");
        return py::make_tuple(fall, rise);
    });
    m.def("set_tx_fall_rise", [](uintptr_t c, uint32_t fall, uint32_t rise, uint32_t selector) {
        check(unlocked([&] { return Lirex_SetTxFallRise(as_handle(c), fall, rise, selector); }), "setting tx-fall-rise");
    });
    m.def("spi_peek", &spi_peek);
    m.def("spi_poke", &spi_poke);
    m.def("get_calibration", &get_calibration);
    m.def("set_calibration", &set_calibration);
    m.def("set_sw_interleaving", [](uintptr_t c, bool on) {
        check(unlocked([&] { return Lirex_SetSwInterleaving(as_handle(c), on ? 1 : 0); }), "switching interleaving");
    });
    m.def("pulsing_info", [] {
        Lirex_PulsingInfo info{};
        check(unlocked([&] { return Lirex_GetPulsingInfo(&info); }), "reading the frame layout");
        return layout_dict(info);
    });

    m.def("enable_frame_capture", [] {
        check(unlocked([] { return Lirex_EnableFrameCapture(); }), "connecting the video bridge");
    });
    m.def("start_streaming", [](int32_t preset) {
        check(unlocked([&] { return Lirex_TofStartStreaming(preset); }), "starting the stream");
    });
    m.def("set_streaming_format", [](uint32_t index) {
        check(unlocked([&] { return Lirex_UVC_SetStreamingFormat(index); }), "selecting the stream format");
    });
    m.def("stop_streaming", [] {
        check(unlocked([] { return Lirex_TofStopStreaming(); }), "stopping the stream");
    });
    m.def("streaming_formats", &streaming_formats);

    py::class_<Frame>(m, "Frame", "One frame of the stream; views are computed from this frame only.")
        .def_property_readonly("_handle", [](const Frame& f) { return reinterpret_cast<uintptr_t>(f.handle()); },
                               "The Lirex_Frame* of this frame, for C code that shares it (valid while held).")
        .def_property_readonly("sequence", [](const Frame& f) { return f.info().sequence; })
        .def_property_readonly("timestamp", [](const Frame& f) { return f.info().monotonicNs; })
        .def_property_readonly("realtime_ns", [](const Frame& f) { return f.info().realtimeNs; })
        .def_property_readonly("dropped_before", [](const Frame& f) { return f.info().droppedBefore; })
        .def_property_readonly("lines", [](const Frame& f) { return f.info().lines; })
        .def_property_readonly("pulses", [](const Frame& f) { return f.info().pulses; })
        .def_property_readonly("samples", [](const Frame& f) { return f.info().samples; })
        .def_property_readonly("channels", [](const Frame& f) { return f.info().channels; })
        .def_property_readonly("data_format", [](const Frame& f) { return f.info().dataFormat; })
        .def_property_readonly("layout", [](const Frame& f) { return layout_dict(f.info().layout); })
        .def_property_readonly("range", [](py::object self) { return image_view(self, true); })
        .def_property_readonly("depth", &depth_view)
        .def_property_readonly("intensity", [](py::object self) { return image_view(self, false); })
        .def("raw", &raw_view)
        .def("raw_samples", &raw_samples_view)
        .def("planes", &planes_view, py::arg("interleave") = false)
        .def("points", &points_view)
        .def("point_record", &point_record);
    m.def("acquire_frame", &acquire_frame);

    m.def("open_playback", [](uintptr_t lib, const std::string& path, uint32_t flags) {
        void* playback = nullptr;
        check(unlocked([&] { return Lirex_OpenPlayback(as_handle(lib), path.c_str(), flags, &playback); }),
              "opening the recording");
        return from_handle(playback);
    });
    m.def("playback_info", [](uintptr_t playback) {
        Lirex_PlaybackInfo info{};
        check(Lirex_GetPlaybackInfo(as_handle(playback), &info), "reading the playback's state");
        py::dict d;
        d["frames"] = info.frames;
        d["delivered"] = info.delivered;
        d["passes"] = info.passes;
        d["duration_ns"] = info.durationNs;
        d["finished"] = info.finished != 0;
        d["cut"] = info.cut != 0;
        d["damaged"] = info.damaged != 0;
        return d;
    });
    m.def("close_playback", [](uintptr_t playback) {
        check(unlocked([&] { return Lirex_ClosePlayback(as_handle(playback)); }), "closing the recording");
    });
    m.attr("PLAYBACK_FAST") = int{LIREX_PLAYBACK_FAST};
    m.attr("PLAYBACK_LOOP") = int{LIREX_PLAYBACK_LOOP};

    m.def("sim_install", [] { check(LirexSim_Install(), "starting the virtual module"); });
    m.def("sim_uninstall", [] { check(LirexSim_Uninstall(), "stopping the virtual module"); });
    m.def("sim_reset", [] { check(LirexSim_Reset(), "resetting the virtual module"); });
    m.def("sim_set_fault", [](int32_t kind, int32_t value) {
        check(LirexSim_SetFault(kind, value), "setting a virtual-module fault");
    });
    m.def("sim_open_serial", [] {
        char path[256] = {};
        check(LirexSim_OpenSerial(path, sizeof path), "starting the virtual serial face");
        return std::string(path);
    });
    py::module_ faults = m.def_submodule("faults", "Fault kinds of the virtual module");
    faults.attr("NONE") = int{LIREX_SIM_FAULT_NONE};
    faults.attr("NACK") = int{LIREX_SIM_FAULT_NACK};
    faults.attr("STATUS") = int{LIREX_SIM_FAULT_STATUS};
    faults.attr("SILENCE") = int{LIREX_SIM_FAULT_SILENCE};
    faults.attr("DELAY_MS") = int{LIREX_SIM_FAULT_DELAY_MS};
    faults.attr("NO_VIDEO_BRIDGE") = int{LIREX_SIM_FAULT_NO_VIDEO_BRIDGE};
    m.def("sim_close_serial", [] { check(LirexSim_CloseSerial(), "stopping the virtual serial face"); });
}
