/*
 * Lists the V4L2 video nodes and opens them, tying each node to the USB device it belongs to by
 * walking up sysfs. Listing and opening share the same parent lookup: the first takes the ids,
 * serial and port path from it, the second the device folder and interface number. Opening looks
 * the parent up afresh from the node name in the given path, so it relies on nothing kept from an
 * earlier listing. A node without a USB parent is still listed and can still be passed on for
 * opening.
 */
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/capture_backend.h"
#include "platform/v4l2/v4l2_capture_device.h"
#include "platform/v4l2/video_sysfs.h"

namespace lirex::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kVideoClassDir = "/sys/class/video4linux";

// An attribute that exists but is empty gives an empty string; nullopt means it could not be
// opened.
std::optional<std::string> read_attribute(const fs::path& path)
{
    std::ifstream file(path);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The USB device above a video node and the number of the interface the
// node hangs off: sysfs puts the node under the interface folder, which
// carries bInterfaceNumber, below the device folder with idVendor.
struct UsbParent {
    v4l2::UsbIds ids;
    v4l2::UsbLocation location;
    std::string serial;     // the device's "serial" attribute, without its newline
    std::string port_path;  // the device folder's name, e.g. "1-1.2"
};

std::optional<UsbParent> find_usb_parent(const std::string& node_name)
{
    std::error_code error;
    // The "device" entry is a symbolic link; it has to be resolved first, or going up by
    // parent_path would climb the class folder instead of the device tree.
    fs::path dir = fs::canonical(kVideoClassDir / node_name / "device", error);
    if (error) {
        return std::nullopt;
    }
    std::optional<uint16_t> interface_number;
    // Stops at the root, whose parent is itself and would keep the loop going forever.
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
        if (!interface_number) {
            if (auto text = read_attribute(dir / "bInterfaceNumber")) {
                interface_number = v4l2::parse_hex_attribute(*text);
            }
        }
        auto vendor = read_attribute(dir / "idVendor");
        auto product = read_attribute(dir / "idProduct");
        // The nearest folder with both ids wins. Hubs further up carry the same attributes, so
        // walking on would name the hub; for the same reason unreadable ids end the search.
        if (vendor && product) {
            auto v = v4l2::parse_hex_attribute(*vendor);
            auto p = v4l2::parse_hex_attribute(*product);
            if (!v || !p) {
                return std::nullopt;
            }
            UsbParent parent;
            parent.ids = {*v, *p};
            parent.location.device_dir = dir.string();
            // Interface 0 is assumed when no folder on the way up gave a number.
            parent.location.interface_number = static_cast<uint8_t>(interface_number.value_or(0));
            if (auto serial = read_attribute(dir / "serial")) {
                parent.serial = v4l2::attribute_text(*serial);
            }
            parent.port_path = dir.filename().string();
            return parent;
        }
    }
    return std::nullopt;
}

class V4l2Backend final : public CaptureBackend {
public:
    int list_devices(std::vector<VideoDeviceInfo>& devices) override
    {
        devices.clear();
        std::error_code error;
        if (!fs::exists(kVideoClassDir, error)) {
            return 0;  // no video driver loaded: no devices
        }
        std::vector<std::pair<unsigned, std::string>> nodes;
        for (const auto& entry : fs::directory_iterator(kVideoClassDir, error)) {
            const std::string name = entry.path().filename().string();
            if (auto number = v4l2::video_node_number(name)) {
                nodes.emplace_back(*number, name);
            }
        }
        if (error) {
            return -(error.value() != 0 ? error.value() : EIO);
        }
        // Pairs sort by number first, so video2 comes before video10, which sorting by name would
        // reverse.
        std::sort(nodes.begin(), nodes.end());
        for (const auto& [number, name] : nodes) {
            const std::string path = "/dev/" + name;
            const auto parent = find_usb_parent(name);
            VideoDeviceInfo info;
            info.display_name = v4l2::video_display_name(parent ? std::optional(parent->ids) : std::nullopt, path);
            info.path = path;
            if (parent) {
                info.usb_serial = parent->serial;
                info.usb_port_path = parent->port_path;
            }
            devices.push_back(std::move(info));
        }
        return 0;
    }

    std::unique_ptr<CaptureDevice> open(const VideoDeviceInfo& device, int* error) override
    {
        const std::string name = fs::path(device.path).filename().string();
        // Without a USB parent the capture device gets a default-constructed location.
        const auto parent = find_usb_parent(name);
        return v4l2::V4l2CaptureDevice::open(device.path,
                                             parent ? parent->location : v4l2::UsbLocation{}, error);
    }
};

}  // namespace

CaptureBackend& v4l2_capture_backend()
{
    static V4l2Backend backend;
    return backend;
}

}  // namespace lirex::platform
