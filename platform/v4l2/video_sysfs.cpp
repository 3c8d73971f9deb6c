/*
 * Turns text and bytes already read from sysfs into numbers, display names and topology nodes. The
 * functions neither call each other nor share state, so they can be used in any order. Malformed
 * numbers come back as nullopt, while a malformed descriptor length ends the walk and keeps the
 * nodes found before it.
 */
#include "platform/v4l2/video_sysfs.h"

#include <charconv>
#include <cstdio>

namespace lirex::platform::v4l2 {
namespace {

constexpr uint8_t kInterfaceDescriptor = 0x04;
constexpr uint8_t kCsInterfaceDescriptor = 0x24;
constexpr uint8_t kVideoClass = 0x0E;
constexpr uint8_t kVideoControlSubclass = 0x01;
// Class-specific VideoControl subtypes that describe a unit or terminal:
// input and output terminals, selector, processing, extension and encoding
// units. Each carries its id in byte 3.
constexpr uint8_t kFirstEntitySubtype = 0x02;
constexpr uint8_t kLastEntitySubtype = 0x07;
// Four leading bytes plus the 16-byte extension code: the copy below reads bytes 4 to 19, so 20 is
// the least length that keeps it in bounds.
constexpr size_t kExtensionUnitMinLength = 4 + 16;

}  // namespace

std::optional<uint16_t> parse_hex_attribute(std::string_view text)
{
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    // Four hex digits reach at most ffff, so the value fits uint16_t.
    if (text.empty() || text.size() > 4) {
        return std::nullopt;
    }
    uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops at the first character it can't use: "04g4" yields 4 with end short of the
    // text, and "0x1" stops at the x. Both are refused.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string attribute_text(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string video_display_name(const std::optional<UsbIds>& ids, const std::string& node_path)
{
    if (!ids) {
        return node_path;
    }
    // The prefix takes 18 characters and a terminator, as each 16-bit id prints as exactly four
    // digits.
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "vid_%04x&pid_%04x ", ids->vendor, ids->product);
    return prefix + node_path;
}

std::vector<TopologyNode> parse_video_control_topology(std::span<const uint8_t> descriptors,
                                                       uint8_t interface_number)
{
    std::vector<TopologyNode> nodes;
    bool inside = false;
    size_t pos = 0;
    while (pos + 2 <= descriptors.size()) {
        const uint8_t length = descriptors[pos];
        const uint8_t type = descriptors[pos + 1];
        // A length of 0 would leave pos where it is and loop forever; one past the end would make
        // subspan invalid.
        if (length < 2 || pos + length > descriptors.size()) {
            break;
        }
        const auto d = descriptors.subspan(pos, length);
        if (type == kInterfaceDescriptor && length >= 9) {
            // The class-specific block ends at the next interface
            // descriptor; later configurations are not looked at.
            if (inside) {
                break;
            }
            // Only alternate setting 0 (byte 3) is accepted. The length check above makes bytes 5
            // and 6 readable.
            inside = d[2] == interface_number && d[3] == 0 && d[5] == kVideoClass &&
                     d[6] == kVideoControlSubclass;
        } else if (inside && type == kCsInterfaceDescriptor && length >= 4 &&
                   d[2] >= kFirstEntitySubtype && d[2] <= kLastEntitySubtype) {
            TopologyNode node;
            node.subtype = d[2];
            node.id = d[3];
            if (node.subtype == kExtensionUnitSubtype) {
                if (length < kExtensionUnitMinLength) {
                    // Skips just this unit; continue bypasses the step at the loop's end, so pos
                    // must advance here.
                    pos += length;
                    continue;
                }
                std::copy(d.begin() + 4, d.begin() + 20, node.extension_code.begin());
            }
            nodes.push_back(node);
        }
        pos += length;
    }
    return nodes;
}

std::optional<unsigned> video_node_number(std::string_view name)
{
    constexpr std::string_view prefix = "video";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) {
        return std::nullopt;
    }
    unsigned number = 0;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    const auto [end, error] = std::from_chars(first, last, number);
    // "video12" gives 12; "video1a", "video-1" and a number too large for unsigned give nullopt.
    if (error != std::errc{} || end != last) {
        return std::nullopt;
    }
    return number;
}

}  // namespace lirex::platform::v4l2
