/*
 * Exposes the library's modules to Python, with module and connection handles passed as plain
 * integers. open_module turns a serial number into a module handle, and module_connection gives
 * the connection behind it in the form the other native calls take. Results go through check(), so
 * a failure reaches Python as an exception. Nothing here tracks a handle's lifetime: the Python
 * side has to call close_module and then stop using the integer.
 */
#include "module_bindings.h"

#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "frame_object.h"
#include "interpreter.h"
#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"

namespace py = pybind11;

namespace lirex_python {

namespace {

// The value must come from open_module and must not have been closed, since the cast cannot tell.
Lirex_Module* as_module(uintptr_t value) { return reinterpret_cast<Lirex_Module*>(value); }

template <size_t N>
std::string text_of(const char (&field)[N])
{
    // Bounded by the array size N, which the template deduces, so a completely filled field is
    // read without running past it.
    return std::string(field, strnlen(field, N));
}

py::list enumerate_modules(uintptr_t lib)
{
    std::vector<Lirex_ModuleInfo> modules;
    uint32_t count = 0;
    // The list may grow between the two calls; ask again until it fits.
    for (;;) {
        // The first pass offers no room and only learns the count. If it reports 2 and a third
        // module appears before the second pass, that pass reports 3 and a third pass is made.
        const auto capacity = static_cast<uint32_t>(modules.size());
        check(unlocked([&] {
                  return Lirex_EnumerateModules(reinterpret_cast<void*>(lib), modules.data(), capacity, &count);
              }),
              "listing the modules");
        if (count <= capacity) {
            break;
        }
        modules.resize(count);
    }
    py::list out;
    // Runs to count, not to modules.size(): a module that left between two passes leaves unused
    // entries at the end.
    for (uint32_t i = 0; i < count; ++i) {
        const auto& info = modules[i];
        out.append(py::make_tuple(text_of(info.serialNumber), info.faces, text_of(info.usbPortPath),
                                  text_of(info.videoNode), text_of(info.manufacturer), text_of(info.product)));
    }
    return out;
}

}  // namespace

void bind_modules(py::module_& m)
{
    m.def("enumerate_modules", &enumerate_modules, py::arg("library"));
    m.def(
        "open_module",
        [](uintptr_t lib, std::optional<std::string> serial) {
            Lirex_Module* module = nullptr;
            check(unlocked([&] {
                      // None becomes a null pointer, which stays distinct from an empty string.
                      // The text lives in the lambda's own argument, so it stays valid while the
                      // GIL is released.
                      return Lirex_OpenModule(reinterpret_cast<void*>(lib), serial ? serial->c_str() : nullptr, &module);
                  }),
                  "opening the module");
            return reinterpret_cast<uintptr_t>(module);
        },
        py::arg("library"), py::arg("serial").none(true));
    m.def("close_module", [](uintptr_t module) {
        check(unlocked([&] { return Lirex_CloseModule(as_module(module)); }), "closing the module");
    });
    m.def("module_connection", [](uintptr_t module) {
        void* connection = nullptr;
        check(Lirex_ModuleConnection(as_module(module), &connection), "reading the module's connection");
        return reinterpret_cast<uintptr_t>(connection);
    });
    m.def("module_start_streaming", [](uintptr_t module, uint32_t preset) {
        check(unlocked([&] { return Lirex_ModuleStartStreaming(as_module(module), preset); }),
              "starting the module's stream");
    });
    m.def("module_stop_streaming", [](uintptr_t module) {
        check(unlocked([&] { return Lirex_ModuleStopStreaming(as_module(module)); }), "stopping the module's stream");
    });
    m.def("module_pulsing_info", [](uintptr_t module) {
        Lirex_PulsingInfo info{};
        check(Lirex_ModuleGetPulsingInfo(as_module(module), &info), "reading the module's layout");
        return layout_tuple(info);
    });
    // The braces reject a narrowing conversion, so a constant that does not fit an int fails to
    // compile.
    m.attr("MODULE_FACE_USB_BULK") = int{LIREX_MODULE_FACE_USB_BULK};
    m.attr("MODULE_FACE_USB_HID") = int{LIREX_MODULE_FACE_USB_HID};
    m.attr("MODULE_FACE_VIDEO_BRIDGE") = int{LIREX_MODULE_FACE_VIDEO_BRIDGE};
    m.attr("MODULE_FACE_SERIAL") = int{LIREX_MODULE_FACE_SERIAL};
    m.attr("MODULE_FACE_BLUETOOTH") = int{LIREX_MODULE_FACE_BLUETOOTH};

    m.def("sim_install_modules", [](uint32_t count) {
        check(LirexSim_InstallModules(count), "starting the virtual modules");
    });
    m.attr("SIM_MAX_MODULES") = int{LIREX_SIM_MAX_MODULES};
}

}  // namespace lirex_python
