// The virtual module's C interface (lirex/lirex_sim.h). No exception leaves
// an export: each body runs inside guarded().
#include <cstring>
#include <span>
#include <string>

#include "lirex/lirex_sim.h"
#include "sim/control/faults.h"
#include "sim/control/module_snapshot.h"
#include "sim/control/virtual_module.h"
#include "sim/faces.h"
#include "sim/serial/serial_face.h"
#include "sim/usbip/usbip_faces.h"
#include "sim/video/video_bridge.h"

namespace {

using lirex::sim::VirtualModule;

// Cast to int32_t because a lambda with several returns must deduce one type; an enumerator beside
// an int32_t code would not compile.
constexpr auto kSuccess = static_cast<int32_t>(LIREX_RC_SUCCESS);
constexpr auto kInvalid = static_cast<int32_t>(LIREX_RC_INVALID_ARG);

// Turns whatever the body throws, std::bad_alloc included, into LIREX_RC_FAILURE. A C caller
// cannot catch an exception, and one that escaped this noexcept function would end the process.
template <typename Body>
int32_t guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return LIREX_RC_FAILURE;
    }
}

// Runs body(module) for the installed module with that serial number.
template <typename Body>
int32_t with_module(const char* serial, Body&& body) noexcept
{
    // The lookup runs inside guarded() too. A null serial and one that matches no installed module
    // both give kInvalid, and the body does not run.
    return guarded([&] {
        VirtualModule* module = serial != nullptr ? lirex::sim::find_installed_module(serial) : nullptr;
        return module != nullptr ? body(*module) : kInvalid;
    });
}

// Power-on state of everything the module holds: the control processor's
// settings (with the ToF settings the bridge streams by), then the bridge's
// own formats, queued frames, extension-unit properties and scene.
int32_t reset_module(VirtualModule& module)
{
    // Faults set through the SetFault exports go too, so the module starts again without them.
    module.faults().clear();
    module.reset();
    lirex::sim::reset_video_bridge(module);
    return kSuccess;
}

// Stores the module count first, then puts up the link faces and the video bridge. Counts from 1
// to kMaxModules pass; 0 is refused before anything changes.
int32_t install(uint32_t count)
{
    if (count < 1 || count > lirex::sim::kMaxModules) {
        return kInvalid;
    }
    lirex::sim::set_installed_modules(count);
    if (const int32_t rc = lirex::sim::install_link_faces(); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    // If the bridge fails, the link faces are taken down again, so they do not stay up without
    // video. The caller gets the bridge's code, not the outcome of the undo.
    if (const int32_t rc = lirex::sim::install_video_bridge(); rc != LIREX_RC_SUCCESS) {
        lirex::sim::uninstall_link_faces();
        return rc;
    }
    return kSuccess;
}

// A null blob of size 0 is allowed and sets an empty calibration. A null blob with a size, or one
// byte more than kCalibrationMaxBytes, is refused before the module is touched.
int32_t set_calibration(VirtualModule& module, const uint8_t* blob, size_t size)
{
    if ((blob == nullptr && size != 0) || size > lirex::sim::kCalibrationMaxBytes) {
        return kInvalid;
    }
    module.set_calibration(std::span<const uint8_t>(blob, size));
    return kSuccess;
}

// The setters below take any values, also ones the module's commands refuse,
// so that the host's handling of strange layouts can be tried.
int32_t set_pulsing(VirtualModule& module, const Lirex_TofPulsingConfig* config)
{
    if (config == nullptr) {
        return kInvalid;
    }
    module.set_tof_pulsing(*config);
    return kSuccess;
}

// Works in two calls: the first, with null text and size 0, returns kInvalid but fills in *needed;
// the second passes a buffer of at least *needed + 1 bytes. The snapshot is taken anew each time,
// so its length can change between the calls if the module's state does.
int32_t save_state(VirtualModule& module, char* text, size_t size, size_t* needed)
{
    if (needed == nullptr || (text == nullptr && size != 0)) {
        return kInvalid;
    }
    const std::string state = lirex::sim::save_module_snapshot(module);
    *needed = state.size();
    // *needed leaves out the terminating zero, hence the <=. For a 500-byte state a size of 500 is
    // refused, while 501 fits and 501 bytes are copied.
    if (text == nullptr || size <= state.size()) {
        return kInvalid;
    }
    std::memcpy(text, state.c_str(), state.size() + 1);
    return kSuccess;
}

// The text is read by length and needs no terminating zero. badLine is optional and is written
// only when the snapshot is rejected; after a null text, which also gives kInvalid, it still holds
// the caller's old value.
int32_t load_state(VirtualModule& module, const char* text, size_t length, int32_t* badLine)
{
    if (text == nullptr) {
        return kInvalid;
    }
    const auto error = lirex::sim::load_module_snapshot(module, std::string_view(text, length));
    if (error) {
        if (badLine != nullptr) {
            *badLine = error->line;
        }
        return kInvalid;
    }
    return kSuccess;
}

// ports must have room for three entries: the 3 is not checked, since an array parameter is a
// plain pointer. why may be null with size 0 when the reason is not wanted.
int32_t usbip_status(VirtualModule& module, int32_t ports[3], char* why, size_t size)
{
    if (ports == nullptr || (why == nullptr && size != 0)) {
        return kInvalid;
    }
    std::string reason;
    const int32_t rc = lirex::sim::usbip::module_status(module, ports, &reason);
    if (why != nullptr && size > 0) {
        // Cuts a long reason to fit and still terminates it: with size 8, a 30-character reason
        // gives 7 characters and the zero. size is at least 1 here, so size - 1 cannot wrap.
        const size_t n = std::min(reason.size(), size - 1);
        std::memcpy(why, reason.data(), n);
        why[n] = '\0';
    }
    return rc;
}

}  // namespace

extern "C" {

LIREX_SIM_API int32_t LirexSim_Install(void)
{
    return guarded([] { return install(1); });
}

LIREX_SIM_API int32_t LirexSim_InstallModules(uint32_t count)
{
    return guarded([&] { return install(count); });
}

LIREX_SIM_API int32_t LirexSim_Uninstall(void)
{
    return guarded([] {
        // Both run before either result is looked at, so a failure in the link faces does not keep
        // the bridge from being uninstalled. If both fail, the link faces' code is returned.
        const int32_t links = lirex::sim::uninstall_link_faces();
        const int32_t video = lirex::sim::uninstall_video_bridge();
        return links != LIREX_RC_SUCCESS ? links : video;
    });
}

// Acts on virtual_module(), the first module, and leaves further installed modules as they are;
// LirexSim_ModuleReset reaches those by serial.
LIREX_SIM_API int32_t LirexSim_Reset(void)
{
    return guarded([] { return reset_module(lirex::sim::virtual_module()); });
}

LIREX_SIM_API int32_t LirexSim_OpenSerial(char* path, size_t size)
{
    return guarded([&] {
        if (path == nullptr || size == 0) {
            return kInvalid;
        }
        std::string slavePath;
        if (const int32_t rc = lirex::sim::open_serial_face(slavePath); rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        // size must also cover the terminating zero: "/dev/pts/7" has 10 characters, so 10 is
        // refused and 11 fits.
        if (slavePath.size() >= size) {
            // A path the caller cannot hold is a face nobody can reach.
            lirex::sim::close_serial_face();
            return kInvalid;
        }
        std::memcpy(path, slavePath.c_str(), slavePath.size() + 1);
        return kSuccess;
    });
}

LIREX_SIM_API int32_t LirexSim_CloseSerial(void)
{
    return guarded([] { return lirex::sim::close_serial_face(); });
}

LIREX_SIM_API int32_t LirexSim_SetCalibration(const uint8_t* blob, size_t size)
{
    return guarded([&] { return set_calibration(lirex::sim::virtual_module(), blob, size); });
}

LIREX_SIM_API int32_t LirexSim_SetTofPulsingConfig(const Lirex_TofPulsingConfig* config)
{
    return guarded([&] { return set_pulsing(lirex::sim::virtual_module(), config); });
}

LIREX_SIM_API int32_t LirexSim_SetTofDataFormat(uint32_t format)
{
    return guarded([&] {
        lirex::sim::virtual_module().set_tof_data_format(format);
        return kSuccess;
    });
}

LIREX_SIM_API int32_t LirexSim_SetStreamFormats(const toflib_stream_format* formats, size_t count)
{
    return guarded([&] { return lirex::sim::set_video_bridge_formats(lirex::sim::virtual_module(), formats, count); });
}

LIREX_SIM_API int32_t LirexSim_PushFrame(const void* data, size_t size)
{
    return guarded([&] { return lirex::sim::push_video_bridge_frame(lirex::sim::virtual_module(), data, size); });
}

LIREX_SIM_API int32_t LirexSim_SkipFrameSequence(uint32_t count)
{
    return guarded([&] {
        lirex::sim::skip_video_bridge_sequence(lirex::sim::virtual_module(), count);
        return kSuccess;
    });
}

LIREX_SIM_API int32_t LirexSim_SetFault(int32_t kind, int32_t value)
{
    return guarded([&] { return lirex::sim::virtual_module().faults().set(kind, value); });
}

LIREX_SIM_API int32_t LirexSim_SaveState(char* text, size_t size, size_t* needed)
{
    return guarded([&] { return save_state(lirex::sim::virtual_module(), text, size, needed); });
}

LIREX_SIM_API int32_t LirexSim_LoadState(const char* text, size_t length, int32_t* badLine)
{
    return guarded([&] { return load_state(lirex::sim::virtual_module(), text, length, badLine); });
}

// enabled counts as a flag: 2 means the same as 1.
LIREX_SIM_API int32_t LirexSim_SetSceneMotion(uint32_t enabled, uint32_t seed)
{
    return guarded([&] {
        lirex::sim::set_video_bridge_scene_motion(lirex::sim::virtual_module(), enabled != 0, seed);
        return kSuccess;
    });
}

// The exports that take a serial share their helpers with the first-module ones above, so a change
// to reset_module or save_state alters both. Their lambdas can capture parameters by reference
// because with_module calls them before it returns.
LIREX_SIM_API int32_t LirexSim_ModuleReset(const char* serial)
{
    return with_module(serial, [](VirtualModule& m) { return reset_module(m); });
}

LIREX_SIM_API int32_t LirexSim_ModuleSetFault(const char* serial, int32_t kind, int32_t value)
{
    return with_module(serial, [&](VirtualModule& m) { return m.faults().set(kind, value); });
}

LIREX_SIM_API int32_t LirexSim_ModuleSetCalibration(const char* serial, const uint8_t* blob, size_t size)
{
    return with_module(serial, [&](VirtualModule& m) { return set_calibration(m, blob, size); });
}

LIREX_SIM_API int32_t LirexSim_ModuleSetTofPulsingConfig(const char* serial, const Lirex_TofPulsingConfig* config)
{
    return with_module(serial, [&](VirtualModule& m) { return set_pulsing(m, config); });
}

LIREX_SIM_API int32_t LirexSim_ModuleSetTofDataFormat(const char* serial, uint32_t format)
{
    return with_module(serial, [&](VirtualModule& m) {
        m.set_tof_data_format(format);
        return kSuccess;
    });
}

LIREX_SIM_API int32_t LirexSim_ModuleSetStreamFormats(const char* serial, const toflib_stream_format* formats,
                                                      size_t count)
{
    return with_module(serial,
                       [&](VirtualModule& m) { return lirex::sim::set_video_bridge_formats(m, formats, count); });
}

LIREX_SIM_API int32_t LirexSim_ModulePushFrame(const char* serial, const void* data, size_t size)
{
    return with_module(serial, [&](VirtualModule& m) { return lirex::sim::push_video_bridge_frame(m, data, size); });
}

LIREX_SIM_API int32_t LirexSim_ModuleSkipFrameSequence(const char* serial, uint32_t count)
{
    return with_module(serial, [&](VirtualModule& m) {
        lirex::sim::skip_video_bridge_sequence(m, count);
        return kSuccess;
    });
}

LIREX_SIM_API int32_t LirexSim_ModuleSaveState(const char* serial, char* text, size_t size, size_t* needed)
{
    return with_module(serial, [&](VirtualModule& m) { return save_state(m, text, size, needed); });
}

LIREX_SIM_API int32_t LirexSim_ModuleLoadState(const char* serial, const char* text, size_t length,
                                               int32_t* badLine)
{
    return with_module(serial, [&](VirtualModule& m) { return load_state(m, text, length, badLine); });
}

LIREX_SIM_API int32_t LirexSim_ModuleSetSceneMotion(const char* serial, uint32_t enabled, uint32_t seed)
{
    return with_module(serial, [&](VirtualModule& m) {
        lirex::sim::set_video_bridge_scene_motion(m, enabled != 0, seed);
        return kSuccess;
    });
}

// Takes the count from installed_modules(), which the install exports and
// LirexSim_UsbIpAttachModules set.
LIREX_SIM_API int32_t LirexSim_UsbIpAttach(uint32_t faces)
{
    return guarded([&] { return lirex::sim::usbip::attach_modules(lirex::sim::installed_modules(), faces); });
}

LIREX_SIM_API int32_t LirexSim_UsbIpAttachModules(uint32_t count, uint32_t faces)
{
    return guarded([&] {
        const int32_t rc = lirex::sim::usbip::attach_modules(count, faces);
        // The count changes only after the attach succeeded, so a refused call, for instance while
        // faces are still attached, leaves the installed modules as they were.
        if (rc == LIREX_RC_SUCCESS) {
            lirex::sim::set_installed_modules(count);
        }
        return rc;
    });
}

// Unplugs the devices of every module but does not change how many modules are installed.
LIREX_SIM_API int32_t LirexSim_UsbIpDetach(void)
{
    return guarded([] { return lirex::sim::usbip::detach_all(); });
}

LIREX_SIM_API int32_t LirexSim_UsbIpModuleAttach(const char* serial, uint32_t faces)
{
    return with_module(serial, [&](VirtualModule& m) { return lirex::sim::usbip::attach_module(m, faces); });
}

LIREX_SIM_API int32_t LirexSim_UsbIpModuleDetach(const char* serial)
{
    return with_module(serial, [](VirtualModule& m) { return lirex::sim::usbip::detach_module(m); });
}

// Reports on the first module, which is also where attach_modules() leaves the reason when a later
// module failed.
LIREX_SIM_API int32_t LirexSim_UsbIpStatus(int32_t ports[3], char* why, size_t size)
{
    return guarded([&] { return usbip_status(lirex::sim::virtual_module(), ports, why, size); });
}

LIREX_SIM_API int32_t LirexSim_UsbIpModuleStatus(const char* serial, int32_t ports[3], char* why, size_t size)
{
    return with_module(serial, [&](VirtualModule& m) { return usbip_status(m, ports, why, size); });
}

}  // extern "C"
