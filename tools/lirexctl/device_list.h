#pragma once

#include <cstdint>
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
    std::string manufacturer;  // the device's identity strings, empty where it has none
    std::string product_name;
};

struct VideoFormat {
    std::string fourcc;  // "YUYV"
    uint32_t width = 0;
    uint32_t height = 0;
};

struct NodeEntry {
    std::string node;       // /dev/hidraw0, /dev/video0, /dev/ttyUSB0
    std::string vendor;     // USB ids of the device behind it, if any
    std::string product;
    std::string serial;
    std::string detail;     // HID: empty; video: its formats or why they are unknown; serial: the USB product name
    std::vector<VideoFormat> formats;  // video: the formats as data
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
