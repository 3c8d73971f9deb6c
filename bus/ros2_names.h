#pragma once

#include <optional>
#include <string>

namespace lirex::bus {

// Why a ROS name is refused, or nullopt when it is a valid absolute name
// (a topic prefix such as "/lirex", or "/" for none): it starts with '/',
// its tokens hold letters, digits and '_' and do not begin with a digit,
// and it has no empty token ("//" or a trailing '/').
std::optional<std::string> invalid_ros_name(const std::string& name);

// The ROS topic of a prefix and a relative name: "/lirex" and "points"
// give "/lirex/points".
std::string ros_topic(const std::string& prefix, const std::string& relative);

// The DDS topic that carries a ROS topic: "rt" + the name.
std::string dds_topic_of(const std::string& ros_topic);

// The relative names of the bus's topics.
inline constexpr const char* kPointsTopic = "points";
inline constexpr const char* kDepthTopic = "depth/image_raw";
inline constexpr const char* kIntensityTopic = "intensity/image_raw";

// The DDS type names ROS 2 registers for the messages.
inline constexpr const char* kPointCloud2Type = "sensor_msgs::msg::dds_::PointCloud2_";
inline constexpr const char* kImageType = "sensor_msgs::msg::dds_::Image_";

}  // namespace lirex::bus
