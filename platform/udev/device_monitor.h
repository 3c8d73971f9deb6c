#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace lirex::platform {

// The module's USB faces as the kernel reports them arriving and leaving.
enum class ModuleFace {
    ControlBulk,  // product 0x0003
    ControlHid,   // product 0x0004
    VideoBridge,  // product 0x00c3
};

struct ModuleDeviceEvent {
    bool arrived = false;
    ModuleFace face = ModuleFace::ControlBulk;
    std::string node;      // the usbfs node, "/dev/bus/usb/BBB/DDD"
    std::string sys_path;  // the device's sysfs folder
    // The module's serial number string: from udev's ID_SERIAL_SHORT, else
    // the device's sysfs "serial" on arrival; a leaving device is named as
    // it was when it arrived. Empty when none is known.
    std::string serial;
};

// One uevent (its properties, as the kernel or udev sends them) as an event
// of the module's faces, or nullopt for any other device or action. Only
// whole USB devices count; their interfaces and nodes follow them.
std::optional<ModuleDeviceEvent> module_event_of(const std::map<std::string, std::string>& properties,
                                                 uint16_t vendor);

// Watches the kernel's device events on a thread of its own and hands each
// event of the module's faces to the callback, on that thread. Where udevd
// runs, its events are used (devices are ready, with their permissions, when
// they arrive); elsewhere the kernel's own. stop() (and the destructor)
// ends the thread within the poll bound and joins it.
class DeviceMonitor {
public:
    using Callback = std::function<void(const ModuleDeviceEvent&)>;

    // Null with *error (negative errno) when no monitor can be made.
    static std::unique_ptr<DeviceMonitor> start(uint16_t vendor, Callback callback, int* error);
    ~DeviceMonitor();
    DeviceMonitor(const DeviceMonitor&) = delete;
    DeviceMonitor& operator=(const DeviceMonitor&) = delete;
    void stop();

private:
    class Impl;
    explicit DeviceMonitor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace lirex::platform
