#include "module/module_list.h"

#include <algorithm>

#include "platform/capture_backend.h"
#include "ports/usb_faces.h"
#include "toflib/DSCapture.h"

namespace lirex::module {
namespace {

// The module a face with this serial number and port path belongs to; a
// new entry when none matches. Faces without a serial number join the
// module on the same port path.
ModulePresence& entry_for(std::vector<ModulePresence>& modules, const std::string& serial, const std::string& port)
{
    const auto it = std::find_if(modules.begin(), modules.end(), [&](const ModulePresence& m) {
        if (!serial.empty()) {
            return m.serial == serial;
        }
        return !port.empty() && m.usb_port_path == port;
    });
    if (it != modules.end()) {
        return *it;
    }
    ModulePresence& added = modules.emplace_back();
    added.serial = serial;
    return added;
}

}  // namespace

std::vector<ModulePresence> list_modules()
{
    std::vector<ModulePresence> modules;
    for (const auto& face : ports::list_usb_faces()) {
        ModulePresence& m = entry_for(modules, face.serial, face.usb_port_path);
        m.faces |= face.kind == ports::UsbFace::Kind::Bulk ? LIREX_MODULE_FACE_USB_BULK : LIREX_MODULE_FACE_USB_HID;
        if (m.usb_port_path.empty()) {
            m.usb_port_path = face.usb_port_path;
        }
        if (m.manufacturer.empty()) {
            m.manufacturer = face.manufacturer;
        }
        if (m.product.empty()) {
            m.product = face.product;
        }
    }
    std::vector<platform::VideoDeviceInfo> devices;
    if (platform::current_capture_backend().list_devices(devices) == 0) {
        const std::string needle = krel::toflib::DSCapture::bridge_id_text();
        for (const auto& device : devices) {
            if (device.display_name.find(needle) == std::string::npos) {
                continue;
            }
            ModulePresence& m = entry_for(modules, device.usb_serial, device.usb_port_path);
            // One bridge per module: its first capture node.
            if ((m.faces & LIREX_MODULE_FACE_VIDEO_BRIDGE) != 0) {
                continue;
            }
            m.faces |= LIREX_MODULE_FACE_VIDEO_BRIDGE;
            m.video_node = device.path;
            if (m.usb_port_path.empty()) {
                m.usb_port_path = device.usb_port_path;
            }
        }
    }
    return modules;
}

}  // namespace lirex::module
