#pragma once

#include "platform/internal_export.h"

#include <libusb-1.0/libusb.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstdint>

namespace lirex::platform {

// The libusb calls the USB port makes, one method per library function with
// the library's own arguments and results. The real backend forwards each
// call unchanged; the virtual module answers them with its USB bulk face.
// Context, device and handle pointers are opaque to the port: it only hands
// back what the backend gave it. Transfers come from alloc_transfer and go
// back through free_transfer of the same backend.
class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    virtual int init(libusb_context** context) = 0;
    virtual void exit(libusb_context* context) = 0;
    virtual void set_log_level(libusb_context* context, int level) = 0;

    virtual ssize_t get_device_list(libusb_context* context, libusb_device*** list) = 0;
    virtual void free_device_list(libusb_device** list, int unref_devices) = 0;
    virtual int get_device_descriptor(libusb_device* device, libusb_device_descriptor* descriptor) = 0;
    virtual int get_config_descriptor(libusb_device* device, uint8_t index,
                                      libusb_config_descriptor** config) = 0;
    virtual void free_config_descriptor(libusb_config_descriptor* config) = 0;

    virtual int open(libusb_device* device, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    virtual int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) = 0;
    virtual int claim_interface(libusb_device_handle* handle, int interface_number) = 0;
    virtual int release_interface(libusb_device_handle* handle, int interface_number) = 0;

    virtual libusb_transfer* alloc_transfer(int iso_packets) = 0;
    virtual void free_transfer(libusb_transfer* transfer) = 0;
    virtual int submit_transfer(libusb_transfer* transfer) = 0;
    virtual int cancel_transfer(libusb_transfer* transfer) = 0;
    virtual int handle_events_timeout_completed(libusb_context* context, timeval* tv,
                                                int* completed) = 0;
    virtual int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                              unsigned char* data, int length, int* transferred,
                              unsigned int timeout_ms) = 0;
    virtual int get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                            unsigned char* data, int length) = 0;
    // Where the device sits: libusb_get_bus_number and libusb_get_port_numbers.
    // A backend that cannot tell gives bus 0 and LIBUSB_ERROR_NOT_SUPPORTED.
    virtual uint8_t get_bus_number(libusb_device* device)
    {
        static_cast<void>(device);
        return 0;
    }
    virtual int get_port_numbers(libusb_device* device, uint8_t* numbers, int length)
    {
        static_cast<void>(device);
        static_cast<void>(numbers);
        static_cast<void>(length);
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }

protected:
    UsbBackend() = default;
    UsbBackend(const UsbBackend&) = delete;
    UsbBackend& operator=(const UsbBackend&) = delete;
};

// The backend new USB ports use. A port keeps the backend it was built
// with, so switching never affects a port that exists.
UsbBackend& current_usb_backend();
// Selects the backend for ports built from now on; nullptr selects the real
// libusb backend again. The backend must outlive every port built on it.
LIREX_PLATFORM_EXPORT void select_usb_backend(UsbBackend* backend);
// The real backend, forwarding to libusb-1.0.
UsbBackend& libusb_usb_backend();

}  // namespace lirex::platform
