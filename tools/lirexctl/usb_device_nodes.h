#pragma once

#include <string>

namespace lirexctl {

// Where the kernel put one USB device of the module: its sysfs folder,
// found by product id and serial number, and the device nodes its drivers
// made for it. Each answer is empty while the kernel has not made it yet.

// "/sys/bus/usb/devices/1-1" for the device 04b4:product with this serial
// number.
std::string usb_device_folder(const std::string& product, const std::string& serial);

// The device's usbfs node, /dev/bus/usb/BBB/DDD.
std::string usbfs_node(const std::string& device_folder);

// The first hidraw node below the device.
std::string hidraw_node(const std::string& device_folder);

// The video node below the device that captures frames. uvcvideo makes a
// second node for each camera that carries only metadata; it is not this
// one, whatever the order of their numbers.
std::string video_capture_node(const std::string& device_folder);

// Whether the V4L2 node says (in its device capabilities, or its
// capabilities where the driver gives no others) that it captures video.
bool captures_video(const std::string& node);

}  // namespace lirexctl
