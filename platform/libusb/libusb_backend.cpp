
/*
 * Forwards the USB port's calls one for one to libusb-1.0 and keeps the one switch that decides
 * which backend a new port gets. The forwarding class has no fields, so every context, list,
 * handle and transfer stays the caller's to give back through the matching method. Results and
 * negative libusb error codes pass through untranslated. A port asks for the current backend when
 * it is built, so a selection has to be made before that.
 */
#include "platform/backend_switch.h"
#include "platform/usb_backend.h"

namespace lirex::platform {
namespace {

class LibusbBackend final : public UsbBackend {
public:
    int init(libusb_context** context) override { return libusb_init(context); }
    void exit(libusb_context* context) override { libusb_exit(context); }
    void set_log_level(libusb_context* context, int level) override
    {
        // The result is dropped because the interface returns nothing here, so a caller cannot
        // tell whether the level was taken.
        libusb_set_option(context, LIBUSB_OPTION_LOG_LEVEL, level);
    }

    ssize_t get_device_list(libusb_context* context, libusb_device*** list) override
    {
        return libusb_get_device_list(context, list);
    }
    void free_device_list(libusb_device** list, int unref_devices) override
    {
        // With unref_devices non-zero each device in the list loses a reference, so a device
        // wanted afterwards must be opened or referenced first.
        libusb_free_device_list(list, unref_devices);
    }
    int get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) override
    {
        return libusb_get_device_descriptor(device, descriptor);
    }
    int get_config_descriptor(libusb_device* device, uint8_t index,
                              libusb_config_descriptor** config) override
    {
        return libusb_get_config_descriptor(device, index, config);
    }
    void free_config_descriptor(libusb_config_descriptor* config) override
    {
        libusb_free_config_descriptor(config);
    }

    int open(libusb_device* device, libusb_device_handle** handle) override
    {
        return libusb_open(device, handle);
    }
    void close(libusb_device_handle* handle) override { libusb_close(handle); }
    int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) override
    {
        // Has to come before claim_interface: with it enabled, libusb detaches a kernel driver on
        // claim and attaches it again on release.
        return libusb_set_auto_detach_kernel_driver(handle, enable);
    }
    int claim_interface(libusb_device_handle* handle, int interface_number) override
    {
        return libusb_claim_interface(handle, interface_number);
    }
    int release_interface(libusb_device_handle* handle, int interface_number) override
    {
        return libusb_release_interface(handle, interface_number);
    }

    libusb_transfer* alloc_transfer(int iso_packets) override
    {
        return libusb_alloc_transfer(iso_packets);
    }
    void free_transfer(libusb_transfer* transfer) override { libusb_free_transfer(transfer); }
    int submit_transfer(libusb_transfer* transfer) override
    {
        return libusb_submit_transfer(transfer);
    }
    int cancel_transfer(libusb_transfer* transfer) override
    {
        // Zero means only that cancelling has begun. The transfer is still in use until its
        // callback has run from event handling, so it must not be freed before then.
        return libusb_cancel_transfer(transfer);
    }
    int handle_events_timeout_completed(libusb_context* context, timeval* tv,
                                        int* completed) override
    {
        return libusb_handle_events_timeout_completed(context, tv, completed);
    }
    int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                      int length, int* transferred, unsigned int timeout_ms) override
    {
        // A timed-out call can still have moved some bytes, so *transferred counts even when the
        // result is an error.
        return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout_ms);
    }
    int get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                    unsigned char* data, int length) override
    {
        return libusb_get_string_descriptor_ascii(handle, index, data, length);
    }
    uint8_t get_bus_number(libusb_device* device) override { return libusb_get_bus_number(device); }
    int get_port_numbers(libusb_device* device, uint8_t* numbers, int length) override
    {
        return libusb_get_port_numbers(device, numbers, length);
    }
};

BackendSwitch<UsbBackend> g_switch;

}  // namespace

UsbBackend& libusb_usb_backend()
{
    // Built on the first call and shared by all callers after it.
    static LibusbBackend backend;
    return backend;
}

UsbBackend& current_usb_backend() { return g_switch.current(libusb_usb_backend()); }

void select_usb_backend(UsbBackend* backend) { g_switch.select(backend); }

}  // namespace lirex::platform
