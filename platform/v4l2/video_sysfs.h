#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_backend.h"

namespace lirex::platform::v4l2 {

// Pure parsing of what sysfs says about a video node and its USB parent,
// so it can be checked on fixture files. The backend reads the files.

struct UsbIds {
    uint16_t vendor = 0;
    uint16_t product = 0;
};

// A sysfs hex attribute such as idVendor ("04b4\n") or bInterfaceNumber
// ("00\n"); nullopt unless it is 1 to 4 hex digits and an optional newline.
std::optional<uint16_t> parse_hex_attribute(std::string_view text);

// A sysfs text attribute (a USB device's "serial") without its trailing
// newline.
std::string attribute_text(std::string_view text);

// "vid_04b4&pid_00c3 /dev/video0" for a USB device, the path alone for
// any other.
std::string video_display_name(const std::optional<UsbIds>& ids, const std::string& node_path);

// The units and terminals of the VideoControl interface numbered
// interface_number within a device's raw descriptors (the sysfs
// "descriptors" file: device descriptor, then configuration descriptors).
// Empty when that interface has none or is not there; a truncated
// descriptor ends the walk.
std::vector<TopologyNode> parse_video_control_topology(std::span<const uint8_t> descriptors,
                                                       uint8_t interface_number);

// The number N of a node name "videoN", for a stable order; nullopt for
// other names.
std::optional<unsigned> video_node_number(std::string_view name);

}  // namespace lirex::platform::v4l2
