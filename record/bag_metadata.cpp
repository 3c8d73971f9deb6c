/*
 * Writes a recording's summary as rosbag2 metadata YAML, by plain string concatenation without a
 * YAML library. The indentation inside the literals is therefore part of the format. Names, types
 * and QoS profiles pass through quoted(), which keeps each of them on one line whatever it
 * contains. The two QoS constants come from one macro and differ only in depth, reliability and
 * durability.
 */
#include "record/bag_metadata.h"

#include <cstdio>

namespace lirex::record {
namespace {

// The arguments must be string literals, because the profile is joined from adjacent literals at
// compile time. The fields after the first are indented by two spaces to belong to the same list
// item.
#define LIREX_QOS_PROFILE(history_depth, reliability, durability)                          \
    "- history: 1\n"                                                                        \
    "  depth: " history_depth "\n"                                                          \
    "  reliability: " reliability "\n"                                                      \
    "  durability: " durability "\n"                                                        \
    "  deadline:\n    sec: 2147483647\n    nsec: 4294967295\n"                              \
    "  lifespan:\n    sec: 2147483647\n    nsec: 4294967295\n"                              \
    "  liveliness: 1\n"                                                                     \
    "  liveliness_lease_duration:\n    sec: 2147483647\n    nsec: 4294967295\n"             \
    "  avoid_ros_namespace_conventions: false\n"

// A YAML double-quoted scalar: any text, line breaks included.
std::string quoted(const std::string& s)
{
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // and be escaped as a control character. With it, 0xC3 passes unchanged while 0x07
            // becomes \x07.
            if (static_cast<unsigned char>(c) < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
                out += esc;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace

const char* const kSensorQosProfiles = LIREX_QOS_PROFILE("5", "2", "2");
const char* const kLatchedQosProfiles = LIREX_QOS_PROFILE("1", "1", "1");

std::string bag_metadata_yaml(const BagSummary& bag)
{
    // Guards the unsigned subtraction: 100 to 350 gives 250, while an end at or before the start
    // gives 0 instead of wrapping to a huge duration.
    const uint64_t duration = bag.end_ns > bag.start_ns ? bag.end_ns - bag.start_ns : 0;
    // These three strings are written twice, for the whole bag and for its single file entry, so
    // the two places always agree.
    const std::string start = std::to_string(bag.start_ns);
    const std::string length = std::to_string(duration);
    const std::string count = std::to_string(bag.message_count);
    std::string y = "rosbag2_bagfile_information:\n";
    y += "  version: " + std::to_string(kBagMetadataVersion) + "\n";
    y += "  storage_identifier: mcap\n";
    y += "  duration:\n    nanoseconds: " + length + "\n";
    y += "  starting_time:\n    nanoseconds_since_epoch: " + start + "\n";
    y += "  message_count: " + count + "\n";
    y += "  topics_with_message_count:\n";
    // Topic counts are written as given and not checked against the bag's total; the caller must
    // keep them consistent.
    for (const BagTopic& t : bag.topics) {
        y += "    - topic_metadata:\n";
        y += "        name: " + quoted(t.name) + "\n";
        y += "        type: " + quoted(t.type) + "\n";
        y += "        serialization_format: cdr\n";
        // The profiles are YAML themselves but are stored as one string: quoted() turns their line
        // breaks into \n escapes, so they don't become nested nodes of this document.
        y += "        offered_qos_profiles: " + quoted(t.offered_qos_profiles) + "\n";
        y += "        type_description_hash: \"\"\n";
        y += "      message_count: " + std::to_string(t.message_count) + "\n";
    }
    // Chunk compression belongs to the MCAP file; rosbag2's own per-file
    // or per-message compression is not used.
    y += "  compression_format: \"\"\n";
    y += "  compression_mode: \"\"\n";
    y += "  relative_file_paths:\n    - " + quoted(bag.file_name) + "\n";
    y += "  files:\n";
    y += "    - path: " + quoted(bag.file_name) + "\n";
    y += "      starting_time:\n        nanoseconds_since_epoch: " + start + "\n";
    y += "      duration:\n        nanoseconds: " + length + "\n";
    y += "      message_count: " + count + "\n";
    y += "  custom_data: ~\n";
    return y;
}

}  // namespace lirex::record
