// What the video backend reads from sysfs: the raw USB descriptors of the
// bridge (the VideoControl units and terminals, and the extension unit
// whose GUID names the property set), the hex attributes idVendor,
// idProduct and bInterfaceNumber, and the names of the video nodes.
// The first input byte is the VideoControl interface number looked for;
// the whole input is also read as attribute text and as a node name.
//
// Checks: every unit found is a unit or terminal subtype, and an
// extension unit's GUID is 16 bytes of the input; an attribute is accepted
// exactly when it is 1 to 4 hex digits and an optional newline, with its
// value; a node number is accepted exactly for "video" and decimal digits.

#include <algorithm>
#include <cctype>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "platform/v4l2/video_sysfs.h"

namespace v4l2 = lirex::platform::v4l2;

namespace {

void check_attribute(std::string_view text)
{
    const auto value = v4l2::parse_hex_attribute(text);
    std::string_view digits = text;
    if (!digits.empty() && digits.back() == '\n') {
        digits.remove_suffix(1);
    }
    const bool hex = !digits.empty() && digits.size() <= 4 &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    LIREX_FUZZ_CHECK(value.has_value() == hex);
    if (value) {
        LIREX_FUZZ_CHECK(*value == std::stoul(std::string(digits), nullptr, 16));
    }
}

void check_node_name(std::string_view name)
{
    const auto number = v4l2::video_node_number(name);
    if (!number) {
        return;
    }
    LIREX_FUZZ_CHECK(name.starts_with("video") && name.size() > 5);
    const std::string_view digits = name.substr(5);
    LIREX_FUZZ_CHECK(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
    LIREX_FUZZ_CHECK(*number == std::stoul(std::string(digits)));
}

}  // namespace

LIREX_FUZZ_TARGET(video_sysfs)(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const std::vector<uint8_t> descriptors(data + 1, data + size);
    const auto nodes = v4l2::parse_video_control_topology(std::span<const uint8_t>(descriptors), data[0]);
    for (const auto& node : nodes) {
        LIREX_FUZZ_CHECK(node.subtype >= 0x02 && node.subtype <= 0x07);
        if (node.subtype == lirex::platform::kExtensionUnitSubtype) {
            const auto& guid = node.extension_code;
            LIREX_FUZZ_CHECK(std::search(descriptors.begin(), descriptors.end(), guid.begin(), guid.end()) !=
                             descriptors.end());
        }
    }

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_attribute(text);
    check_attribute(text.substr(1));
    check_node_name(text);
    check_node_name("video" + std::string(text.substr(1)));

    if (size >= 5) {
        const v4l2::UsbIds ids{static_cast<uint16_t>(data[1] | data[2] << 8),
                               static_cast<uint16_t>(data[3] | data[4] << 8)};
        const std::string path(text.substr(5));
        const std::string name = v4l2::video_display_name(ids, path);
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "vid_%04x&pid_%04x ", ids.vendor, ids.product);
        LIREX_FUZZ_CHECK(name == prefix + path);
        LIREX_FUZZ_CHECK(v4l2::video_display_name(std::nullopt, path) == path);
    }
    return 0;
}
