#pragma once

#include <optional>
#include <string>

namespace lirex::bus {

// Why a ROS name is refused, or nullopt when it is a valid absolute name
// (a topic prefix such as "/lirex", or "/" for none): it starts with '/',
// its tokens hold letters, digits and '_' and do not begin with a digit,
// and it has no empty token ("//" or a trailing '/').
std::optional<std::string> invalid_ros_name(const std::string& name);

// A name token made from a module's serial number: letters and digits
// kept, every other character '_', and "m" in front of a leading digit
// ("LXV-0002" gives "LXV_0002").
std::string ros_name_token(const std::string& serial);

// The ROS topic of a prefix and a relative name: "/lirex" and "points"
// give "/lirex/points".
std::string ros_topic(const std::string& prefix, const std::string& relative);

// The DDS topic that carries a ROS topic: "rt" + the name.
std::string dds_topic_of(const std::string& ros_topic);

// The base of the names a prefix gives a module's frames and node: its
// tokens joined by '_' ("/robot/front" gives "robot_front"), "lirex" for
// "/". The prefix must be valid.
std::string name_base_of(const std::string& prefix);

// The node ROS 2's tools list for a publisher under a prefix: "/lirex"
// gives /lirex_publisher.
std::string node_name_for_prefix(const std::string& prefix);

// The relative names of the bus's topics. "depth" is REP 118's: the
// distance along the viewing axis; "range" the module's own channel, the
// distance along each pixel's beam.
inline constexpr const char* kPointsTopic = "points";
inline constexpr const char* kDepthTopic = "depth/image_raw";
inline constexpr const char* kRangeTopic = "range/image_raw";
inline constexpr const char* kIntensityTopic = "intensity/image_raw";
// Absolute, shared by every publisher in the tree.
inline constexpr const char* kTfStaticTopic = "/tf_static";

// The DDS type names ROS 2 registers for the messages.
inline constexpr const char* kPointCloud2Type = "sensor_msgs::msg::dds_::PointCloud2_";
inline constexpr const char* kImageType = "sensor_msgs::msg::dds_::Image_";
inline constexpr const char* kTFMessageType = "tf2_msgs::msg::dds_::TFMessage_";

}  // namespace lirex::bus
