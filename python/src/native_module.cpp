// The native half of the `lirex` Python package: thin wrappers over the C
// API. Every call that may block releases the GIL, so other Python threads
// run while a command or a frame wait blocks, and a library thread that
// logs (and so takes the GIL in the log handler) can never wait on a thread
// that holds the GIL while it waits on the library. Results other than
// success become exceptions of `lirex._errors`.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame_object.h"
#include "interpreter.h"
#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "log_forwarding.h"
#include "module_bindings.h"
#include "recording_session.h"
#include "tools/lirexctl/calibration_block.h"
#ifdef LIREX_PYTHON_BUS
#include "publication.h"
#endif

namespace py = pybind11;
using namespace lirex_python;

namespace {

// The largest SPI transfer of one command.
constexpr size_t kSpiMaxBytes = 7;

// Handles cross into Python as integers wide enough for a pointer. 0 becomes a null pointer, and
// from_handle turns the pointer back into the same integer.
void* as_handle(uintptr_t value) { return reinterpret_cast<void*>(value); }
uintptr_t from_handle(void* handle) { return reinterpret_cast<uintptr_t>(handle); }

// ---------------------------------------------------------------------
// Device commands

py::tuple get_pulsing(uintptr_t c, uint32_t selector)
{
    Lirex_TofPulsingConfig p{};
    check(unlocked([&] { return Lirex_GetTofPulsingConfig(as_handle(c), &p, selector); }), "reading pulsing");
    // The tuple has the order in which set_pulsing takes its arguments between the handle and the
    // selector, so Python can read a configuration, change one element and pass the rest back.
    return py::make_tuple(p.mode, p.pulsesPerLine, p.interleave, p.pulsingParam, p.extra1, p.extra2);
}

void set_pulsing(uintptr_t c, uint32_t mode, uint16_t pulses, uint32_t interleave, uint32_t param, int32_t extra1,
                 int32_t extra2, uint32_t selector)
{
    // Filled by position, so the values must follow the field order of the C struct. Mode,
    // interleave and param share a type, and the compiler would not notice two of them swapped.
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

// The writing counterpart of get_one. Python passes the value before the selector, in the order of
// the C call.
template <SetOne Set>
void set_one(uintptr_t c, uint32_t value, uint32_t selector)
{
    check(unlocked([&] { return Set(as_handle(c), value, selector); }), "changing a setting");
}

py::bytes spi_peek(uintptr_t c, uint32_t device, uint16_t address, uint32_t count)
{
    // Tested on the full 32-bit count, before it is narrowed to uint8_t below; otherwise 257 would
    // turn into a request for 1 byte.
    if (count == 0 || count > kSpiMaxBytes) {
        throw ResultError{LIREX_RC_INVALID_ARG, "an SPI read takes 1..7 bytes"};
    }
    std::array<uint8_t, kSpiMaxBytes> data{};
    check(unlocked([&] {
              return Lirex_SpiPeek(as_handle(c), device, address, static_cast<uint8_t>(count), data.data());
          }),
          "reading SPI");
    // Returns the requested bytes and not the whole 7-byte array. The explicit length also keeps
    // zero bytes in the middle of the data.
    return py::bytes(reinterpret_cast<const char*>(data.data()), count);
}

void spi_poke(uintptr_t c, uint32_t device, uint16_t address, const std::string& bytes)
{
    // The upper limit is the size of the array that memcpy fills below, and it also lets the count
    // fit a uint8_t.
    if (bytes.empty() || bytes.size() > kSpiMaxBytes) {
        throw ResultError{LIREX_RC_INVALID_ARG, "an SPI write takes 1..7 bytes"};
    }
    // Zeroed first, so the bytes after a short write are 0 and not leftovers from the stack.
    std::array<uint8_t, kSpiMaxBytes> data{};
    std::memcpy(data.data(), bytes.data(), bytes.size());
    const auto count = static_cast<uint8_t>(bytes.size());
    check(unlocked([&] { return Lirex_SpiPoke(as_handle(c), device, address, count, data.data()); }),
          "writing SPI");
}

py::bytes get_calibration(uintptr_t c)
{
    // The C call is given no capacity, so the buffer has to be as large as the biggest calibration
    // block. The size it reports then decides how much of it goes to Python.
    std::vector<uint8_t> data(lirexctl::kCalibrationMaxBytes);
    uint32_t size = 0;
    check(unlocked([&] { return Lirex_GetCalData(as_handle(c), &size, data.data()); }), "reading the calibration");
    return py::bytes(reinterpret_cast<const char*>(data.data()), size);
}

void set_calibration(uintptr_t c, const std::string& blob)
{
    // Rejects a bad size before the device is contacted. Only the size is tested here; whether the
    // contents make sense is what calibration_summary tells.
    if (blob.empty() || blob.size() > lirexctl::kCalibrationMaxBytes) {
        throw ResultError{LIREX_RC_INVALID_ARG, "a calibration block holds 1..65,536 bytes"};
    }
    const auto size = static_cast<uint32_t>(blob.size());
    // Points into a C++ copy of the Python argument, which stays valid while the GIL is released.
    const auto* data = reinterpret_cast<const uint8_t*>(blob.data());
    check(unlocked([&] { return Lirex_SetCalData(as_handle(c), size, data); }), "writing the calibration");
}

// (valid, description) of a calibration block, by the tool's own rule.
py::tuple calibration_summary(const std::string& blob)
{
    // Works on the bytes alone, without a connection, so a block can be judged before
    // set_calibration writes it to the module.
    const auto summary = lirexctl::summarise_calibration(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
    return py::make_tuple(summary.valid(), lirexctl::describe(summary));
}

py::list streaming_formats()
{
    uint8_t count = 0;
    std::array<Lirex_StreamingFormatInfo, 16> formats{};
    check(unlocked([&] { return Lirex_UVC_GetStreamingFormats(&count, formats.data()); }), "listing stream formats");
    py::list out;
    // Reads up to count entries or the 16 slots of the array, whichever is less.
    for (uint8_t i = 0; i < count && i < formats.size(); ++i) {
        out.append(py::make_tuple(formats[i].pulses, formats[i].lines, formats[i].frameInterval));
    }
    return out;
}

// ---------------------------------------------------------------------
// Waits on the package's own threads, in slices so that Ctrl-C ends them.

constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// Shared by RecordingSession and Publication; Object needs a wait_finished that takes milliseconds
// and returns true once its work has ended. Negative seconds wait without limit, and 0 asks once
// without waiting. Call it with the GIL held, since it releases the GIL for each slice and checks
// for signals in between.
template <typename Object>
bool wait_sliced(Object& object, double seconds)
{
    using clock = std::chrono::steady_clock;
    const bool forever = seconds < 0;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(forever ? 0.0 : seconds));
    for (;;) {
        // Without a limit each slice is the full 50 ms. Otherwise the last slice shrinks to what
        // is left: 0.12 seconds gives about 50, 50 and 20 ms, and a remainder already below zero
        // is clamped to 0.
        const auto left = forever ? kWaitSlice : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        const auto slice = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kWaitSlice));
        if (unlocked([&] { return object.wait_finished(slice); })) {
            return true;
        }
        // Running out of time is an ordinary answer, so it returns false instead of raising as
        // acquire_frame does. The deadline is tested after the wait, so work that ends in the last
        // slice still counts as finished.
        if (!forever && clock::now() >= deadline) {
            return false;
        }
        raise_pending_signals();
    }
}

lirex::mcap::Compression compression_named(const std::string& name)
{
    const auto parsed = lirex::mcap::compression_from_name(name);
    // An empty name is refused whatever the parser makes of it, so the caller has to name a
    // compression, even if it is none.
    if (!parsed || name.empty()) {
        throw ResultError{LIREX_RC_INVALID_ARG, "compression must be zstd, lz4 or none (got '" + name + "')"};
    }
    return *parsed;
}

// The constructor, start, wait and stop release the GIL, while the properties read the session
// with the GIL held.
void bind_recording(py::module_& m)
{
    py::class_<RecordingSession>(m, "RecordingSession")
        .def(py::init([](uintptr_t connection, bool host_interleave, uintptr_t playback) {
                 // The arguments are already C++ values here, so building the session without the
                 // GIL touches no Python object. The unique_ptr then hands ownership to the Python
                 // object.
                 return unlocked([&] {
                     return std::make_unique<RecordingSession>(as_handle(connection), host_interleave,
                                                               as_handle(playback));
                 });
             }),
             py::arg("connection"), py::arg("host_interleave"), py::arg("playback"))
        .def(
            "start",
            [](RecordingSession& s, const std::string& path, const std::string& compression, bool derived,
               int32_t format_index, uint64_t frames, double seconds) {
                // Parsed before the session is touched, so an unknown name raises and nothing has
                // been started.
                const auto kind = compression_named(compression);
                unlocked([&] {
                    s.start(path, kind, derived, format_index, RecordingLimits{frames, seconds});
                    // unlocked() stores the result of its call in a variable, so a lambda with
                    // nothing to return still has to return some value.
                    return 0;
                });
            },
            py::arg("path"), py::arg("compression"), py::arg("derived"), py::arg("format_index"), py::arg("frames"),
            py::arg("seconds"))
        .def("wait", [](RecordingSession& s, double seconds) { return wait_sliced(s, seconds); }, py::arg("seconds"))
        .def("stop", [](RecordingSession& s) { unlocked([&] { s.stop(); return 0; }); })
        .def_property_readonly("counters", [](const RecordingSession& s) {
            // One counters() call fills the whole tuple, so its elements come from the same
            // reading.
            const auto c = s.counters();
            return py::make_tuple(c.frames, c.bytes, c.dropped_by_recorder, c.dropped_by_host, c.sequence_gaps);
        })
        .def_property_readonly("acquired", &RecordingSession::acquired)
        .def_property_readonly("failure", &RecordingSession::failure)
        .def_property_readonly("running", &RecordingSession::running);
}

#ifdef LIREX_PYTHON_BUS
// Built only with LIREX_PYTHON_BUS. It follows bind_recording: the GIL is released around
// construction, start, stop and the waits.
void bind_publication(py::module_& m)
{
    py::class_<Publication>(m, "Publication")
        .def(py::init([](uintptr_t connection, const std::string& prefix, const std::string& frame_id, bool reliable,
                         std::optional<uint32_t> domain) {
                 // Filled by position, so the order must match the struct. A domain of None
                 // arrives as an empty optional, which differs from domain 0.
                 PublicationOptions options{prefix, frame_id, reliable, domain};
                 return unlocked([&] { return std::make_unique<Publication>(as_handle(connection), options); });
             }),
             py::arg("connection"), py::arg("prefix"), py::arg("frame_id"), py::arg("reliable"),
             py::arg("domain").none(true))
        .def("start", [](Publication& p) { unlocked([&] { p.start(); return 0; }); })
        .def("wait", [](Publication& p, double seconds) { return wait_sliced(p, seconds); }, py::arg("seconds"))
        .def(
            "wait_for_subscribers",
            [](Publication& p, uint32_t count, double seconds) {
                using clock = std::chrono::steady_clock;
                // Negative seconds do not mean forever here, unlike in wait: the deadline has then
                // already passed, and the loop returns after one slice.
                const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                                         std::chrono::duration<double>(seconds));
                for (;;) {
                    // The slice is not shortened to the time left, so the wait can run past the
                    // deadline by up to one slice. With 0.12 seconds, up to three slices of 50 ms
                    // are waited, about 150 ms in all.
                    if (unlocked([&] { return p.wait_for_subscribers(count, kWaitSlice); })) {
                        return true;
                    }
                    if (clock::now() >= deadline) {
                        return false;
                    }
                    raise_pending_signals();
                }
            },
            py::arg("count"), py::arg("seconds"))
        .def("stop", [](Publication& p) { unlocked([&] { p.stop(); return 0; }); })
        .def_property_readonly("stats", [](const Publication& p) {
            const auto s = p.stats();
            return py::make_tuple(s.acquired, s.published, s.failed, s.dropped, s.skipped, s.queue_dropped);
        })
        .def_property_readonly("subscribers", [](const Publication& p) {
            // One matched() call, returned as the subscriber counts for points, depth and
            // intensity, in that order.
            const auto m = p.matched();
            return py::make_tuple(m.points, m.depth, m.intensity);
        })
        .def_property_readonly("domain", &Publication::domain)
        .def_property_readonly("error", &Publication::error);
}
#endif

// The error classes live in Python (lirex/_errors.py); a result error is
// turned into one of them there.
void translate_result_error(std::exception_ptr pointer)
{
    // Only ResultError is caught. Any other exception leaves this function again, which is how
    // pybind11 learns that it should try the next translator.
    try {
        if (pointer) {
            std::rethrow_exception(pointer);
        }
    } catch (const ResultError& error) {
        // Imported when an error occurs and not while this module loads, so loading it does not
        // depend on lirex._errors. Later imports find the module in Python's cache.
        py::object errors = py::module_::import("lirex._errors");
        py::object exception = errors.attr("error_for")(error.rc, error.context);
        // error_for returns a finished exception object; its own type is passed along with it, so
        // Python code can catch the specific class.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    }
}

}  // namespace

// Runs when Python imports the module, with the GIL held. Most entries have one shape: turn the
// integers into handles, make the C call inside unlocked(), let check() raise on failure, and
// return the output values.
PYBIND11_MODULE(_native, m)
{
    m.doc() = "Native calls of the lirex package; use the `lirex` module instead.";
    // ResultError does not derive from std::exception, so without this translator pybind11 would
    // report it as an unknown exception and lose the result code.
    py::register_exception_translator(&translate_result_error);
    // Has to stay in the import, before other threads can ask a frame for its first array.
    prepare_numpy();

    m.def("begin_exit", &begin_interpreter_exit);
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
        // Borrows the text of path, which lives until the lambda returns and so outlasts the call.
        const Lirex_SerialInfo info{path.c_str(), 115200, 0, 1};
        check(unlocked([&] { return Lirex_OpenConnectionRs232(as_handle(lib), info, &connection); }),
              "opening the serial link");
        return from_handle(connection);
    });
    m.def("open_usb", [](uintptr_t lib, const std::string& serial) {
        void* connection = nullptr;
        // serial reaches the library as a non-null string in every case; open_module, by contrast,
        // can pass a null pointer for None.
        const Lirex_USBInfo info{4, serial.c_str()};
        check(unlocked([&] { return Lirex_OpenConnectionUsb(as_handle(lib), info, &connection); }),
              "opening the USB link");
        return from_handle(connection);
    });
    m.def("open_bluetooth", [](uintptr_t lib, const std::string& address) {
        void* connection = nullptr;
        // Widens byte by byte, which fits an address in plain ASCII; no UTF-8 decoding takes
        // place.
        const std::wstring wide(address.begin(), address.end());
        int unused_context = 0;
        Lirex_ConnectionInfo info{};
        // info only borrows wide and unused_context, so both are locals that last until the call
        // has returned.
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
        // Each field is read up to its first zero or its full size, so text that fills the field
        // needs no terminator.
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
    // Getters take the handle and selector, setters the handle, value and selector. One template
    // serves them all, so an error here names reading or changing a setting in general, not which
    // one.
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
        // Has two output values, so it does not fit get_one and is written out by hand.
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
    m.def("calibration_summary", &calibration_summary);
    // Gives Python the same limit that set_calibration enforces, so the number is not kept in two
    // places.
    m.attr("CALIBRATION_MAX_BYTES") = lirexctl::kCalibrationMaxBytes;
    m.def("set_sw_interleaving", [](uintptr_t c, bool on) {
        check(unlocked([&] { return Lirex_SetSwInterleaving(as_handle(c), on ? 1 : 0); }), "switching interleaving");
    });
    m.def("pulsing_info", [] {
        Lirex_PulsingInfo info{};
        // Takes no handle, so it asks for the layout of the library as a whole;
        // module_pulsing_info asks for that of one module.
        check(unlocked([&] { return Lirex_GetPulsingInfo(&info); }), "reading the frame layout");
        return layout_tuple(info);
    });

    m.def("enable_frame_capture", [] {
        check(unlocked([] { return Lirex_EnableFrameCapture(); }), "connecting the video bridge");
    });
    m.def("start_streaming", [](int32_t preset) {
        // Like the capture and format calls around it, this names no connection; a stream of one
        // particular module is started with module_start_streaming.
        check(unlocked([&] { return Lirex_TofStartStreaming(preset); }), "starting the stream");
    });
    m.def("set_streaming_format", [](uint32_t index) {
        check(unlocked([&] { return Lirex_UVC_SetStreamingFormat(index); }), "selecting the stream format");
    });
    m.def("stop_streaming", [] {
        check(unlocked([] { return Lirex_TofStopStreaming(); }), "stopping the stream");
    });
    m.def("streaming_formats", &streaming_formats);

    // Registered before acquire_frame, so the signature pybind11 writes for that function shows
    // the Python name of Frame and not the C++ one.
    bind_frame(m);
    m.def("acquire_frame", [](uintptr_t connection, uint32_t timeout_ms) {
        // The returned unique_ptr passes ownership to Python. The library frame is released when
        // the Frame object and the last array based on it are gone.
        return acquire_frame(as_handle(connection), timeout_ms);
    });

    m.def("open_playback", [](uintptr_t lib, const std::string& path, uint32_t flags) {
        void* playback = nullptr;
        check(unlocked([&] { return Lirex_OpenPlayback(as_handle(lib), path.c_str(), flags, &playback); }),
              "opening the recording");
        return from_handle(playback);
    });
    m.def("playback_info", [](uintptr_t playback) {
        Lirex_PlaybackInfo info{};
        check(Lirex_GetPlaybackInfo(as_handle(playback), &info), "reading the playback's state");
        // The last three fields are integers in C; comparing them with 0 gives Python real
        // booleans.
        return py::make_tuple(info.frames, info.delivered, info.passes, info.durationNs, info.finished != 0,
                              info.cut != 0, info.damaged != 0);
    });
    m.def("close_playback", [](uintptr_t playback) {
        check(unlocked([&] { return Lirex_ClosePlayback(as_handle(playback)); }), "closing the recording");
    });
    m.attr("PLAYBACK_FAST") = int{LIREX_PLAYBACK_FAST};
    m.attr("PLAYBACK_LOOP") = int{LIREX_PLAYBACK_LOOP};

    bind_recording(m);
    bind_modules(m);
#ifdef LIREX_PYTHON_BUS
    bind_publication(m);
    // Lets Python test for the bus before it touches Publication, a class that exists only in
    // builds with LIREX_PYTHON_BUS.
    m.attr("HAVE_BUS") = true;
#else
    m.attr("HAVE_BUS") = false;
#endif

    m.def("sim_install", [] { check(LirexSim_Install(), "starting the virtual module"); });
    m.def("sim_uninstall", [] { check(LirexSim_Uninstall(), "stopping the virtual module"); });
    m.def("sim_reset", [] { check(LirexSim_Reset(), "resetting the virtual module"); });
    m.def("sim_set_fault", [](int32_t kind, int32_t value) {
        check(LirexSim_SetFault(kind, value), "setting a virtual-module fault");
    });
    // (width, height, bits per pixel, microseconds a frame) of each format.
    m.def("sim_set_stream_formats", [](const std::vector<std::array<uint32_t, 4>>& formats) {
        // Rebuilt as C structs by position, so each Python entry must hold exactly four numbers in
        // the order given above. The vector only has to live until the call returns.
        std::vector<toflib_stream_format> list;
        for (const auto& f : formats) {
            list.push_back({f[0], f[1], f[2], f[3]});
        }
        check(LirexSim_SetStreamFormats(list.data(), list.size()), "setting the virtual bridge's formats");
    });
    // Queues one frame for the virtual bridge, exactly these bytes; None
    // returns the bridge to its own scene.
    m.def("sim_push_frame", [](std::optional<std::string> data) {
        // Tests for None and not for emptiness: an empty bytes object goes on to the call below,
        // with a size of 0 and a non-null pointer.
        if (!data) {
            check(LirexSim_PushFrame(nullptr, 0), "returning the virtual bridge to its scene");
            return;
        }
        check(LirexSim_PushFrame(data->data(), data->size()), "queueing a frame on the virtual bridge");
    }, py::arg("data").none(true));
    m.def("sim_open_serial", [] {
        char path[256] = {};
        // The buffer's size goes with it, and the result is read up to the first zero byte.
        check(LirexSim_OpenSerial(path, sizeof path), "starting the virtual serial face");
        return std::string(path);
    });
    // These values are the kind argument of sim_set_fault. They sit in a submodule so that short
    // names such as NONE do not mix with the module's own attributes.
    py::module_ faults = m.def_submodule("faults", "Fault kinds of the virtual module");
    faults.attr("NONE") = int{LIREX_SIM_FAULT_NONE};
    faults.attr("NACK") = int{LIREX_SIM_FAULT_NACK};
    faults.attr("STATUS") = int{LIREX_SIM_FAULT_STATUS};
    faults.attr("SILENCE") = int{LIREX_SIM_FAULT_SILENCE};
    faults.attr("DELAY_MS") = int{LIREX_SIM_FAULT_DELAY_MS};
    faults.attr("LINK_LOSS") = int{LIREX_SIM_FAULT_LINK_LOSS};
    faults.attr("NO_BULK_FACE") = int{LIREX_SIM_FAULT_NO_BULK_FACE};
    faults.attr("NO_HID_FACE") = int{LIREX_SIM_FAULT_NO_HID_FACE};
    faults.attr("NO_VIDEO_BRIDGE") = int{LIREX_SIM_FAULT_NO_VIDEO_BRIDGE};
    m.def("sim_close_serial", [] { check(LirexSim_CloseSerial(), "stopping the virtual serial face"); });
}
