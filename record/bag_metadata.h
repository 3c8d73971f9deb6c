#pragma once

// The "rosbag2" metadata record of a recording: the YAML that rosbag2
// keeps as a bag's metadata.yaml (and in the MCAP files it writes), so that
// "ros2 bag info" and "ros2 bag play" find the topics, their types, QoS
// and counts without scanning the file.

#include <cstdint>
#include <string>
#include <vector>

namespace lirex::record {

inline constexpr const char* kBagMetadataName = "rosbag2";
inline constexpr const char* kBagMetadataKey = "serialized_metadata";
// The layout of the YAML: rosbag2's metadata version 8 (QoS profiles as a
// YAML string, a type description hash per topic), which every later
// release reads.
inline constexpr int kBagMetadataVersion = 8;

// rosbag2's QoS profiles as a publisher offers them, in the string form
// of its metadata and of MCAP channels' "offered_qos_profiles" (numeric
// enums: history 1 keep last; reliability 1 reliable, 2 best effort;
// durability 1 transient local, 2 volatile).
// The sensor-data profile: best effort, keep last 5, volatile.
extern const char* const kSensorQosProfiles;
// The latched profile of /tf_static: reliable, keep last 1, transient local.
extern const char* const kLatchedQosProfiles;

struct BagTopic {
    std::string name;
    std::string type;
    std::string offered_qos_profiles;
    uint64_t message_count = 0;
};

struct BagSummary {
    std::string file_name;  // the file's name without its folder
    std::vector<BagTopic> topics;
    uint64_t start_ns = 0;  // the first message's log time
    uint64_t end_ns = 0;    // the last one's
    uint64_t message_count = 0;
};

std::string bag_metadata_yaml(const BagSummary& bag);

}  // namespace lirex::record
