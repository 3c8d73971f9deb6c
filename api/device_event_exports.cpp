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

// The event being handled on this thread and its module's serial number,
// for Lirex_DeviceEventGetSerial: the record itself stays as it was.
thread_local const Lirex_DeviceEvent* t_event = nullptr;
thread_local const char* t_serial = nullptr;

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
                t_event = &record;
                t_serial = event.serial.c_str();
                handler(&record, user);
                t_event = nullptr;
                t_serial = nullptr;
            },
            &error);
        if (g_monitor == nullptr) {
            TraceHook("<ERROR> Lirex_SetDeviceEventHandler : device monitor failed (%d)\n", error);
            return LIREX_RC_FAILURE;
        }
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_DeviceEventGetSerial(const Lirex_DeviceEvent* event, const char** serialNumber)
{
    if (event == nullptr || serialNumber == nullptr || event != t_event) {
        return LIREX_RC_INVALID_ARG;
    }
    *serialNumber = t_serial;
    return LIREX_RC_SUCCESS;
}
