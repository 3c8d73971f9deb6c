/*
 * Keeps one process-wide record, behind a single mutex, of the serial number the USB link should
 * open and the identity of the device it has open. Setters move their strings in and getters
 * return copies, so no caller holds a reference into the shared state. A null owner means that no
 * identity is published.
 */
#include "ports/usb_identity.h"

#include <mutex>

namespace lirex::ports {
namespace {

struct Registry {
    std::mutex mutex;
    std::string wanted;
    const void* owner = nullptr;
    UsbIdentity identity;
};

Registry& registry()
{
    // Never destroyed: ports close during the unload of the library.
    static auto* const r = new Registry;
    return *r;
}

}  // namespace

void set_wanted_usb_serial(std::string serial)
{
    std::lock_guard lock(registry().mutex);
    registry().wanted = std::move(serial);
}

std::string wanted_usb_serial()
{
    std::lock_guard lock(registry().mutex);
    return registry().wanted;
}

bool usb_serial_wanted(const std::string& serial)
{
    std::lock_guard lock(registry().mutex);
    return registry().wanted.empty() || registry().wanted == serial;
}

void publish_usb_identity(const void* owner, UsbIdentity identity)
{
    std::lock_guard lock(registry().mutex);
    registry().owner = owner;
    registry().identity = std::move(identity);
}

void withdraw_usb_identity(const void* owner)
{
    std::lock_guard lock(registry().mutex);
    // If port A publishes and then port B does, A's later withdrawal finds B as owner and leaves
    // B's identity in place.
    if (registry().owner == owner) {
        registry().owner = nullptr;
        registry().identity = {};
    }
}

std::optional<UsbIdentity> usb_identity()
{
    std::lock_guard lock(registry().mutex);
    if (registry().owner == nullptr) {
        return std::nullopt;
    }
    return registry().identity;
}

}  // namespace lirex::ports
