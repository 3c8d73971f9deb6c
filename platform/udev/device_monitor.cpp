/*
 * Turns udev or kernel uevents into arrival and departure events of the module and delivers them
 * from a dedicated thread. start() builds the netlink monitor and an eventfd for stopping, then
 * launches the thread. That thread polls both descriptors, copies a device's properties into a
 * map, has them matched against the vendor, fills in the serial number and runs the callback. The
 * serial map is touched by that thread alone and so needs no lock. stop() signals the eventfd and
 * joins.
 */
#include "platform/udev/device_monitor.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/link_fd.h"

namespace lirex::platform {

namespace {

// One deleter serves all three libudev types by overload; each unref gives up the single reference
// the pointer holds.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// A missing property reads as an empty string, so callers treat absent and empty alike.
std::string property(const std::map<std::string, std::string>& properties, const char* name)
{
    const auto it = properties.find(name);
    return it != properties.end() ? it->second : std::string();
}

}  // namespace

std::optional<ModuleDeviceEvent> module_event_of(const std::map<std::string, std::string>& properties,
                                                 uint16_t vendor)
{
    if (property(properties, "SUBSYSTEM") != "usb" || property(properties, "DEVTYPE") != "usb_device") {
        return std::nullopt;
    }
    const std::string action = property(properties, "ACTION");
    if (action != "add" && action != "remove") {
        return std::nullopt;
    }
    // PRODUCT is "vendor/product/release" in hexadecimal without leading zeros.
    unsigned id_vendor = 0;
    unsigned id_product = 0;
    unsigned release = 0;
    char end = 0;
    // The trailing %c is there to fail: exactly three conversions means three numbers and nothing
    // after them. For vendor 0x1a2b, "1a2b/c3/100" gives 3 and product 0xc3, hence VideoBridge;
    // "1a2b/c3" gives 2 and "1a2b/c3/100/1" gives 4, and both are refused.
    if (std::sscanf(property(properties, "PRODUCT").c_str(), "%x/%x/%x%c", &id_vendor, &id_product, &release, &end) !=
            3 ||
        id_vendor != vendor) {
        return std::nullopt;
    }
    ModuleDeviceEvent event;
    switch (id_product) {
    case 0x0003: event.face = ModuleFace::ControlBulk; break;
    case 0x0004: event.face = ModuleFace::ControlHid; break;
    case 0x00C3: event.face = ModuleFace::VideoBridge; break;
    default: return std::nullopt;
    }
    event.arrived = action == "add";
    const std::string devname = property(properties, "DEVNAME");
    if (!devname.empty()) {
        // The name may come with or without the /dev prefix: "bus/usb/001/005" becomes
        // "/dev/bus/usb/001/005", while an absolute name is kept.
        event.node = devname.front() == '/' ? devname : "/dev/" + devname;
    }
    const std::string devpath = property(properties, "DEVPATH");
    if (!devpath.empty()) {
        event.sys_path = "/sys" + devpath;
    }
    event.serial = property(properties, "ID_SERIAL_SHORT");
    return event;
}

class DeviceMonitor::Impl {
    // The serial number a device had on arrival names it when it leaves
    // (its sysfs folder is gone by then).
    void name_module(ModuleDeviceEvent& event, udev_device* device)
    {
        if (event.arrived) {
            if (event.serial.empty()) {
                if (const char* serial = udev_device_get_sysattr_value(device, "serial")) {
                    event.serial = serial;
                }
            }
            // Stored even when empty, and a second arrival at the same path overwrites the first,
            // so the entry describes the latest device there.
            serials_[event.sys_path] = event.serial;
            return;
        }
        // A device plugged in before the monitor started has no entry; its departure carries only
        // the serial the event itself brought.
        const auto it = serials_.find(event.sys_path);
        if (it != serials_.end()) {
            if (event.serial.empty()) {
                event.serial = it->second;
            }
            // The path can be reused by another device, which must not inherit this serial.
            serials_.erase(it);
        }
    }

    std::map<std::string, std::string> serials_;  // the monitor thread's own

public:
    Impl(UdevPtr<udev> context, UdevPtr<udev_monitor> monitor, LinkFd stop, uint16_t vendor, Callback callback)
        : context_(std::move(context)),
          monitor_(std::move(monitor)),
          stop_(std::move(stop)),
          vendor_(vendor),
          callback_(std::move(callback))
    {
    }

    void run()
    {
        const int fd = udev_monitor_get_fd(monitor_.get());
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            // Stop is checked ahead of the device socket, so events still queued are dropped once
            // a stop is requested. Nothing reads the eventfd, so it stays readable and a stop
            // written before the thread reaches poll is not lost.
            if ((fds[1].revents & POLLIN) != 0) {
                return;
            }
            if ((fds[0].revents & POLLIN) == 0) {
                continue;
            }
            UdevPtr<udev_device> device(udev_monitor_receive_device(monitor_.get()));
            // Readiness does not guarantee a device, as libudev can discard a message it filters
            // out; go back to waiting.
            if (device == nullptr) {
                continue;
            }
            std::map<std::string, std::string> properties;
            for (udev_list_entry* e = udev_device_get_properties_list_entry(device.get()); e != nullptr;
                 e = udev_list_entry_get_next(e)) {
                const char* value = udev_list_entry_get_value(e);
                properties[udev_list_entry_get_name(e)] = value != nullptr ? value : "";
            }
            // Matching runs first, so only the module's own faces enter the serial map.
            if (auto event = module_event_of(properties, vendor_)) {
                name_module(*event, device.get());
                try {
                    callback_(*event);
                } catch (...) {
                    // The application's handler must not end the monitor.
                }
            }
        }
    }

    void start_thread() { thread_ = std::thread([this] { run(); }); }

    void stop()
    {
        // After the join the thread is no longer joinable, which makes a second stop, such as the
        // destructor's after an explicit one, do nothing. The join waits for a running callback to
        // return, so this must not be called from the callback.
        if (thread_.joinable()) {
            const uint64_t one = 1;
            (void)!::write(stop_.get(), &one, sizeof one);
            thread_.join();
        }
    }

private:
    // Declared before the monitor so that it is destroyed after it.
    UdevPtr<udev> context_;
    UdevPtr<udev_monitor> monitor_;
    LinkFd stop_;
    uint16_t vendor_;
    Callback callback_;
    std::thread thread_;
};

std::unique_ptr<DeviceMonitor> DeviceMonitor::start(uint16_t vendor, Callback callback, int* error)
{
    *error = 0;
    UdevPtr<udev> context(udev_new());
    if (context == nullptr) {
        *error = -ENOMEM;
        return nullptr;
    }
    // udevd's events come once the device is set up; without udevd (a
    // container, an initramfs) only the kernel's own are sent.
    const char* source = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    UdevPtr<udev_monitor> monitor(udev_monitor_new_from_netlink(context.get(), source));
    if (monitor == nullptr) {
        *error = -EPERM;
        return nullptr;
    }
    // The filter goes in before receiving is enabled, so the socket starts out with it in place.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0 ||
        udev_monitor_enable_receiving(monitor.get()) < 0) {
        *error = -EIO;
        return nullptr;
    }
    LinkFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) {
        *error = -errno;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(std::move(context), std::move(monitor), std::move(stop), vendor,
                                       std::move(callback));
    // Thread creation reports failure by throwing; here it becomes an error code, and impl frees
    // the monitor and the eventfd on return.
    try {
        impl->start_thread();
    } catch (...) {
        *error = -EAGAIN;
        return nullptr;
    }
    return std::unique_ptr<DeviceMonitor>(new DeviceMonitor(std::move(impl)));
}

DeviceMonitor::DeviceMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DeviceMonitor::~DeviceMonitor() { stop(); }

void DeviceMonitor::stop()
{
    if (impl_ != nullptr) {
        impl_->stop();
    }
}

}  // namespace lirex::platform
