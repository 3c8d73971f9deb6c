#pragma once

// What makes the bus's publisher a node to ROS 2's tools (ros2 node list,
// ros2 topic info -v): the ros_discovery_info topic, on which every ROS 2
// participant says which nodes it hosts and which readers and writers
// belong to each, naming them by Gid (the entity's DDS GUID).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bus/dds_entity.h"
#include "bus/ros2_messages.h"

namespace lirex::bus {

// The ROS 2 releases whose discovery messages differ: Humble's Gids hold
// 24 bytes, those of later releases 16.
enum class RosDistro { Humble, Jazzy };
inline constexpr RosDistro kDefaultRosDistro = RosDistro::Jazzy;

std::optional<RosDistro> ros_distro_of(const std::string& name);  // "humble" or "jazzy"
const char* name_of(RosDistro distro);
size_t gid_size(RosDistro distro);

inline constexpr const char* kDiscoveryInfoTopic = "ros_discovery_info";
inline constexpr const char* kParticipantEntitiesInfoType = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

// The DDS type of ros_discovery_info for a release's Gid size.
const dds_topic_descriptor_t& entities_info_descriptor(RosDistro distro);

// An entity's Gid as ROS 2's Cyclone DDS layer makes it: the GUID, then
// zeros up to the release's size.
Gid gid_of(const DdsEntity& entity, RosDistro distro);

// The ros_discovery_info writer of one participant (reliable, transient
// local, keep last 1, so that a tool started later still learns of the
// node).
class DiscoveryInfoWriter {
public:
    DiscoveryInfoWriter(const DdsEntity& participant, RosDistro distro);

    // Announces one node with the given writers (and no readers).
    void announce(const std::string& node_namespace, const std::string& node_name,
                  const std::vector<const DdsEntity*>& writers);
    const DdsEntity& writer() const { return writer_; }

private:
    const DdsEntity& participant_;
    RosDistro distro_;
    DdsEntity topic_;
    DdsEntity writer_;
};

}  // namespace lirex::bus
