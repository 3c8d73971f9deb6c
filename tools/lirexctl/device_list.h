#pragma once

#include <string>
#include <vector>

namespace lirexctl {

// What the machine shows of the module, read from sysfs (and, for the
// video formats, from the V4L2 node itself).
struct UsbFace {
    std::string face;       // "bulk control", "HID control", "video bridge"
    std::string vendor;     // "04b4"
    std::string product;    // "0003"
    std::string bus_path;   // sysfs name such as "1-1.2"
    std::string node;       // /dev/bus/usb/001/011
    std::string serial;     // may be empty
};

struct NodeEntry {
    std::string node;       // /dev/hidraw0, /dev/video0, /dev/ttyUSB0
    std::string vendor;     // USB ids of the device behind it, if any
    std::string product;
    std::string serial;
    std::string detail;     // HID: empty; video: its formats; serial: the USB product name
};

struct DeviceList {
    std::vector<UsbFace> usb;
    std::vector<NodeEntry> hid;
    std::vector<NodeEntry> video;
    std::vector<NodeEntry> serial;

    bool empty() const { return usb.empty() && hid.empty() && video.empty() && serial.empty(); }
};

// sysfs_root and dev_root are "/sys" and "/dev" outside tests.
DeviceList list_devices(const std::string& sysfs_root = "/sys", const std::string& dev_root = "/dev");

}  // namespace lirexctl
