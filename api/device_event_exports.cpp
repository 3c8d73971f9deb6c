// Lirex_SetDeviceEventHandler: the module's USB faces arriving and leaving,
// from the platform's device monitor.
#include <memory>
#include <mutex>

#include "base/exception_boundary.h"
#include "lirex/lirex.h"
#include "platform/udev/device_monitor.h"

namespace {

using lirex::platform::DeviceMonitor;
using lirex::platform::ModuleDeviceEvent;
using lirex::platform::ModuleFace;

// Serialises handler changes; the monitor itself is stopped outside any
// lock its thread could need.
std::mutex g_change_mutex;
std::unique_ptr<DeviceMonitor> g_monitor;

int32_t face_code(ModuleFace face)
{
    switch (face) {
    case ModuleFace::ControlBulk: return LIREX_FACE_USB_BULK;
    case ModuleFace::ControlHid: return LIREX_FACE_USB_HID;
    case ModuleFace::VideoBridge: return LIREX_FACE_VIDEO_BRIDGE;
    }
    return 0;
}

}  // namespace

extern "C" LIREX_API LIREX_RC Lirex_SetDeviceEventHandler(Lirex_DeviceEventHandler handler, void* user)
{
    return RunGuarded("Lirex_SetDeviceEventHandler", [&]() -> LIREX_RC {
        std::lock_guard change(g_change_mutex);
        // The old monitor's thread ends before the new handler is seen, so
        // no event reaches a handler after it was replaced.
        if (g_monitor != nullptr) {
            g_monitor->stop();
            g_monitor.reset();
        }
        if (handler == nullptr) {
            return LIREX_RC_SUCCESS;
        }
        int error = 0;
        g_monitor = DeviceMonitor::start(
            KREL_USB_VID,
            [handler, user](const ModuleDeviceEvent& event) {
                Lirex_DeviceEvent record{};
                record.arrived = event.arrived ? 1 : 0;
                record.face = face_code(event.face);
                record.node = event.node.c_str();
                record.sysPath = event.sys_path.c_str();
                record.serialNumber = event.serial.c_str();
                handler(&record, user);
            },
            &error);
        if (g_monitor == nullptr) {
            TraceHook("<ERROR> Lirex_SetDeviceEventHandler : device monitor failed (%d)\n", error);
            return LIREX_RC_FAILURE;
        }
        return LIREX_RC_SUCCESS;
    });
}

