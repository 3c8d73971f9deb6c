/*
 * Lists the module's USB faces by asking two backends in turn and keeping the devices whose vendor
 * and product ids match, bulk entries before HID ones. A backend that fails to start or to list
 * adds nothing, so the caller sees a shorter list and no error. The bulk pass opens each matching
 * device briefly to read its strings, while the HID pass takes what the enumeration already
 * reports.
 */
#include "ports/usb_faces.h"

#include <libusb-1.0/libusb.h>

#include "platform/hid_backend.h"
#include "platform/usb_backend.h"
#include "ports/CUsbPort.h"
#include "ports/LibUsbCPort.h"
#include "ports/libusb_owners.h"

namespace lirex::ports {
namespace {

namespace usb = lirex::ports::libusb;

constexpr uint16_t kVendorId = KREL_USB_VID;
// libusb allows at most 7 port numbers (USB 3's hub depth).
constexpr int kMaxPortNumbers = 7;

std::string read_string(platform::UsbBackend& backend, libusb_device_handle* handle, uint8_t index)
{
    // Index 0 is how a USB descriptor says it has no such string, so the device is not asked.
    if (index == 0) {
        return "";
    }
    unsigned char text[128] = {};
    // A negative n is an error and ends up as an empty string, just like a missing one.
    const int n = backend.get_string_descriptor_ascii(handle, index, text, sizeof text - 1);
    return n > 0 ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n)) : std::string();
}

void list_bulk_faces(std::vector<UsbFace>& faces)
{
    platform::UsbBackend& backend = platform::current_usb_backend();
    libusb_context* raw_context = nullptr;
    if (backend.init(&raw_context) != 0) {
        return;
    }
    // Declared before the list and the handles, so it is destroyed after them; libusb needs its
    // context to outlive both.
    const usb::Context context(backend, raw_context);
    libusb_device** raw_list = nullptr;
    const ssize_t count = backend.get_device_list(context.get(), &raw_list);
    if (count < 0) {
        return;
    }
    const usb::DeviceList list(backend, raw_list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (backend.get_device_descriptor(raw_list[i], &descriptor) != 0 || descriptor.idVendor != kVendorId ||
            descriptor.idProduct != LibUsbCPort::kProductId) {
            continue;
        }
        UsbFace face;
        face.kind = UsbFace::Kind::Bulk;
        unsigned char ports[kMaxPortNumbers] = {};
        const int depth = backend.get_port_numbers(raw_list[i], ports, kMaxPortNumbers);
        // A failed port lookup gives a negative depth, which usb_port_path turns into an empty
        // path.
        face.usb_port_path = usb_port_path(backend.get_bus_number(raw_list[i]), ports, depth);
        libusb_device_handle* raw_handle = nullptr;
        if (backend.open(raw_list[i], &raw_handle) == 0 && raw_handle != nullptr) {
            const usb::Handle handle(backend, raw_handle);
            face.serial = read_string(backend, raw_handle, descriptor.iSerialNumber);
            face.manufacturer = read_string(backend, raw_handle, descriptor.iManufacturer);
            face.product = read_string(backend, raw_handle, descriptor.iProduct);
        }
        // Outside the open branch on purpose: a device that cannot be opened keeps its path and is
        // still listed.
        faces.push_back(std::move(face));
    }
}

void list_hid_faces(std::vector<UsbFace>& faces)
{
    std::vector<platform::HidInterfaceInfo> interfaces;
    if (!platform::current_hid_backend().enumerate(&interfaces)) {
        return;
    }
    for (const auto& info : interfaces) {
        if (info.vendorId != kVendorId || info.productId != CUsbPort::kProductId) {
            continue;
        }
        UsbFace face;
        face.kind = UsbFace::Kind::Hid;
        face.serial = info.serial;
        face.usb_port_path = info.usb_port_path;
        faces.push_back(std::move(face));
    }
}

}  // namespace

std::string usb_port_path(unsigned bus, const unsigned char* ports, int count)
{
    if (bus == 0 || count <= 0) {
        return "";
    }
    // Bus 3 with ports {1, 4} gives "3-1.4"; a device directly on a root port has no dot, as in
    // "3-1".
    std::string path = std::to_string(bus) + "-";
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            path += '.';
        }
        path += std::to_string(ports[i]);
    }
    return path;
}

std::vector<UsbFace> list_usb_faces()
{
    std::vector<UsbFace> faces;
    list_bulk_faces(faces);
    list_hid_faces(faces);
    return faces;
}

}  // namespace lirex::ports
