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
#include "sim/tof_settings.h"
#include "sim/usbip/usbip_faces.h"
#include "sim/video/video_bridge.h"

namespace {

// Runs an export's body and turns whatever it throws, a failed allocation included, into
// LIREX_RC_FAILURE. The casts in the bodies give all returns of a lambda one type, which its
// deduced return type requires.
template <typename Body>
int32_t guarded(Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return LIREX_RC_FAILURE;
    }
}

// Power-on state of everything the module holds: the control processor's
// settings (with the ToF settings the bridge streams by), then the bridge's
// own formats, queued frames and extension-unit properties.
void reset_module_and_bridge()
{
    lirex::sim::clear_faults();
    lirex::sim::virtual_module().reset();
    lirex::sim::reset_video_bridge();
}

}  // namespace

extern "C" {

LIREX_API int32_t LirexSim_Install(void)
{
    return guarded([] {
        if (const int32_t rc = lirex::sim::install_link_faces(); rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        // Installing is all or nothing: when the bridge fails, the link faces installed just
        // before are taken out again and the caller gets the bridge's error.
        if (const int32_t rc = lirex::sim::install_video_bridge(); rc != LIREX_RC_SUCCESS) {
            lirex::sim::uninstall_link_faces();
            return rc;
        }
        return static_cast<int32_t>(LIREX_RC_SUCCESS);
    });
}

LIREX_API int32_t LirexSim_Uninstall(void)
{
    return guarded([] {
        // Both parts are uninstalled before either result is looked at, so a failure of the link
        // faces does not keep the bridge installed. If both fail, the link faces' code is the one
        // returned.
        const int32_t links = lirex::sim::uninstall_link_faces();
        const int32_t video = lirex::sim::uninstall_video_bridge();
        return links != LIREX_RC_SUCCESS ? links : video;
    });
}

LIREX_API int32_t LirexSim_Reset(void)
{
    return guarded([] {
        reset_module_and_bridge();
        return static_cast<int32_t>(LIREX_RC_SUCCESS);
    });
}

LIREX_API int32_t LirexSim_OpenSerial(char* path, size_t size)
{
    return guarded([&] {
        if (path == nullptr || size == 0) {
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        std::string slavePath;
        if (const int32_t rc = lirex::sim::open_serial_face(slavePath); rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        // The terminator needs a byte too: a path of 10 characters fits a size of 11, while a size
        // of 10 is refused and the face just opened is closed again.
        if (slavePath.size() >= size) {
            // A path the caller cannot hold is a face nobody can reach.
            lirex::sim::close_serial_face();
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        std::memcpy(path, slavePath.c_str(), slavePath.size() + 1);
        return static_cast<int32_t>(LIREX_RC_SUCCESS);
    });
}

LIREX_API int32_t LirexSim_CloseSerial(void)
{
    return guarded([] { return lirex::sim::close_serial_face(); });
}

LIREX_API int32_t LirexSim_SetCalibration(const uint8_t* blob, size_t size)
{
    return guarded([&] {
        // Null is accepted only with size 0, which passes on an empty span. A blob of exactly
        // kCalibrationMaxBytes is still taken.
        if ((blob == nullptr && size != 0) || size > lirex::sim::kCalibrationMaxBytes) {
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        lirex::sim::virtual_module().set_calibration(std::span<const uint8_t>(blob, size));
        return static_cast<int32_t>(LIREX_RC_SUCCESS);
    });
}

// The setters below take any values, also ones the module's commands refuse,
// so that the host's handling of strange layouts can be tried.
LIREX_API int32_t LirexSim_SetTofPulsingConfig(const Lirex_TofPulsingConfig* config)
{
    return guarded([&] {
        if (config == nullptr) {
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        lirex::sim::set_tof_pulsing(*config);
        return static_cast<int32_t>(LIREX_RC_SUCCESS);
    });
}

LIREX_API int32_t LirexSim_SetTofDataFormat(uint32_t format)
{
    return guarded([&] {
        lirex::sim::set_tof_data_format(format);
        return static_cast<int32_t>(LIREX_RC_SUCCESS);
    });
}

LIREX_API int32_t LirexSim_SetFault(int32_t kind, int32_t value)
{
    return guarded([&] { return lirex::sim::set_fault(kind, value); });
}

LIREX_API int32_t LirexSim_UsbIpAttach(uint32_t faces)
{
    return guarded([&] { return lirex::sim::usbip::attach_faces(faces); });
}

LIREX_API int32_t LirexSim_UsbIpDetach(void)
{
    return guarded([] { return lirex::sim::usbip::detach_faces(); });
}

LIREX_API int32_t LirexSim_UsbIpStatus(int32_t ports[3], char* why, size_t size)
{
    return guarded([&] {
        // Despite the [3], ports arrives as a plain pointer, so its length cannot be checked: the
        // caller must provide three entries. Null for why is allowed with size 0 and means no text
        // is wanted.
        if (ports == nullptr || (why == nullptr && size != 0)) {
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        std::string reason;
        const int32_t rc = lirex::sim::usbip::face_status(ports, &reason);
        if (why != nullptr && size > 0) {
            // A reason that is too long is cut, not refused: with size 8, a text of 20 characters
            // keeps its first 7 and the terminator. The return code does not show the cut.
            const size_t n = std::min(reason.size(), size - 1);
            std::memcpy(why, reason.data(), n);
            why[n] = '\0';
        }
        return rc;
    });
}

LIREX_API int32_t LirexSim_SaveState(char* text, size_t size, size_t* needed)
{
    return guarded([&] {
        if (needed == nullptr || (text == nullptr && size != 0)) {
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        // The snapshot is taken anew on each call, so its length may differ from the one an
        // earlier size query gave.
        const std::string state = lirex::sim::save_module_snapshot();
        *needed = state.size();
        // The needed size is already stored at this point and leaves out the terminator. For a
        // state of 100 characters it is 100, yet the buffer must hold 101. A query with null text
        // and size 0 therefore also ends in LIREX_RC_INVALID_ARG, with the needed size filled in.
        if (text == nullptr || size <= state.size()) {
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        std::memcpy(text, state.c_str(), state.size() + 1);
        return static_cast<int32_t>(LIREX_RC_SUCCESS);
    });
}

LIREX_API int32_t LirexSim_LoadState(const char* text, size_t length, int32_t* badLine)
{
    return guarded([&] {
        if (text == nullptr) {
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        // The length bounds the text, so the caller need not terminate it.
        const auto error = lirex::sim::load_module_snapshot(std::string_view(text, length));
        if (error) {
            // The line number is optional for the caller and is written only when loading reports
            // an error; on success or null text it keeps its old value.
            if (badLine != nullptr) {
                *badLine = error->line;
            }
            return static_cast<int32_t>(LIREX_RC_INVALID_ARG);
        }
        return static_cast<int32_t>(LIREX_RC_SUCCESS);
    });
}

}  // extern "C"
