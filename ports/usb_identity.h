#pragma once

#include <optional>
#include <string>

namespace lirex::ports {

// What the module's USB device says of itself: its string descriptors on
// the bulk face, the serial number alone on the HID face. Empty where the
// device has none.
struct UsbIdentity {
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// The serial number of the module the USB link opens, process-wide; empty
// (the default) opens the first module found.
void set_wanted_usb_serial(std::string serial);
std::string wanted_usb_serial();
// True when a device with this serial number may be opened.
bool usb_serial_wanted(const std::string& serial);

// The identity of the device the USB link has open. The port that opened
// it publishes it and withdraws it when it closes; `owner` makes sure a
// port withdraws only its own.
void publish_usb_identity(const void* owner, UsbIdentity identity);
void withdraw_usb_identity(const void* owner);
std::optional<UsbIdentity> usb_identity();

}  // namespace lirex::ports
