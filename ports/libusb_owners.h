#pragma once

#include <libusb-1.0/libusb.h>

#include <utility>

#include "platform/usb_backend.h"

// Move-only owners of the libusb resources the USB port holds. Each gives
// its resource back through the backend that handed it out, exactly once,
// when it is reset or destroyed; an empty owner holds nothing. The port
// builds them one by one while it opens and moves them into place only when
// every step has succeeded, so a failed step leaves nothing behind.
namespace lirex::ports::libusb {

template <typename T, void (*Free)(platform::UsbBackend&, T)>
class Owned {
public:
    Owned() = default;
    Owned(platform::UsbBackend& backend, T value) : m_backend(&backend), m_value(value) {}
    ~Owned() { reset(); }

    Owned(Owned&& other) noexcept
        : m_backend(std::exchange(other.m_backend, nullptr)), m_value(std::exchange(other.m_value, T{}))
    {
    }
    Owned& operator=(Owned&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_backend = std::exchange(other.m_backend, nullptr);
            m_value = std::exchange(other.m_value, T{});
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    void reset()
    {
        // The backend pointer, not the value, says whether something is
        // held: a backend may hand out any value, null included.
        if (m_backend != nullptr) {
            Free(*std::exchange(m_backend, nullptr), std::exchange(m_value, T{}));
        }
    }

    T get() const { return m_value; }
    platform::UsbBackend* backend() const { return m_backend; }
    explicit operator bool() const { return m_backend != nullptr; }

private:
    platform::UsbBackend* m_backend = nullptr;
    T m_value{};
};

inline void ExitContext(platform::UsbBackend& b, libusb_context* c) { b.exit(c); }
inline void FreeDeviceList(platform::UsbBackend& b, libusb_device** l) { b.free_device_list(l, 1); }
inline void CloseHandle(platform::UsbBackend& b, libusb_device_handle* h) { b.close(h); }
inline void FreeTransfer(platform::UsbBackend& b, libusb_transfer* t) { b.free_transfer(t); }
inline void FreeConfig(platform::UsbBackend& b, libusb_config_descriptor* c) { b.free_config_descriptor(c); }

using Context = Owned<libusb_context*, ExitContext>;
using DeviceList = Owned<libusb_device**, FreeDeviceList>;  // unreferences its devices
using Handle = Owned<libusb_device_handle*, CloseHandle>;
using Transfer = Owned<libusb_transfer*, FreeTransfer>;
using ConfigDescriptor = Owned<libusb_config_descriptor*, FreeConfig>;

// An open device with one claimed interface: the claim is released before
// the handle closes.
class ClaimedInterface {
public:
    ClaimedInterface() = default;
    ~ClaimedInterface() { (void)release(); }
    ClaimedInterface(ClaimedInterface&&) noexcept = default;
    ClaimedInterface& operator=(ClaimedInterface&& other) noexcept
    {
        if (this != &other) {
            (void)release();
            m_handle = std::move(other.m_handle);
            m_interface = other.m_interface;
        }
        return *this;
    }

    // Claims `interface` on `handle`. On failure the handle is closed and
    // the libusb result returned.
    static int claim(Handle handle, int interface, ClaimedInterface* out)
    {
        const int rc = handle.backend()->claim_interface(handle.get(), interface);
        if (rc != 0) {
            return rc;
        }
        out->m_handle = std::move(handle);
        out->m_interface = interface;
        return 0;
    }

    // Releases the claim and closes the handle; the libusb result of the
    // release (the handle is closed either way), 0 when nothing was held.
    int release()
    {
        if (!m_handle) {
            return 0;
        }
        const int rc = m_handle.backend()->release_interface(m_handle.get(), m_interface);
        m_handle.reset();
        return rc;
    }

    libusb_device_handle* get() const { return m_handle.get(); }
    explicit operator bool() const { return static_cast<bool>(m_handle); }

private:
    Handle m_handle;
    int m_interface = 0;
};

}  // namespace lirex::ports::libusb
