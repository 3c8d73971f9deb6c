#pragma once

// The ROS 2 messages the bus publishes, as plain values: the fields of the
// public definitions of builtin_interfaces/Time, std_msgs/Header,
// sensor_msgs/PointField, sensor_msgs/PointCloud2, sensor_msgs/Image,
// geometry_msgs/TransformStamped, tf2_msgs/TFMessage and the discovery
// messages of rmw_dds_common.
// The data of a cloud or an image is borrowed (a span), so that a frame's
// points reach the wire without a copy of their own; whoever builds a
// message keeps the buffer alive while the message is used.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lirex::bus {

struct Time {
    int32_t sec = 0;
    uint32_t nanosec = 0;
};

// A CLOCK_REALTIME instant in nanoseconds as ROS 2 stamps it (seconds
// rounded down, so that nanosec stays within 0..999,999,999 also before
// 1970). Instants beyond the range of int32 seconds are clamped.
Time time_of(int64_t realtime_ns);
int64_t nanoseconds_of(const Time& time);

struct Header {
    Time stamp;
    std::string frame_id;
};

// sensor_msgs/PointField datatype constants.
enum class PointFieldType : uint8_t {
    Int8 = 1,
    Uint8 = 2,
    Int16 = 3,
    Uint16 = 4,
    Int32 = 5,
    Uint32 = 6,
    Float32 = 7,
    Float64 = 8,
};

struct PointField {
    std::string name;
    uint32_t offset = 0;
    uint8_t datatype = 0;
    uint32_t count = 0;
};

struct PointCloud2 {
    Header header;
    uint32_t height = 0;
    uint32_t width = 0;
    std::vector<PointField> fields;
    bool is_bigendian = false;
    uint32_t point_step = 0;
    uint32_t row_step = 0;
    std::span<const uint8_t> data;
    bool is_dense = false;
};

struct Image {
    Header header;
    uint32_t height = 0;
    uint32_t width = 0;
    std::string encoding;
    uint8_t is_bigendian = 0;
    uint32_t step = 0;
    std::span<const uint8_t> data;
};

struct Vector3 {
    double x = 0;
    double y = 0;
    double z = 0;
};

struct Quaternion {
    double x = 0;
    double y = 0;
    double z = 0;
    double w = 1;
};

struct Transform {
    Vector3 translation;
    Quaternion rotation;
};

// The pose of child_frame_id in header.frame_id: a point p given in the
// child frame is rotation * p + translation in the parent frame.
struct TransformStamped {
    Header header;
    std::string child_frame_id;
    Transform transform;
};

struct TFMessage {
    std::vector<TransformStamped> transforms;
};

// rmw_dds_common/Gid: an entity's DDS GUID, zero-padded to the size the
// ROS 2 release uses (see ros2_discovery_info.h).
struct Gid {
    std::vector<uint8_t> data;
};

struct NodeEntitiesInfo {
    std::string node_namespace;
    std::string node_name;
    std::vector<Gid> reader_gid_seq;
    std::vector<Gid> writer_gid_seq;
};

// What ROS 2 publishes on ros_discovery_info: the participant and, per
// node it hosts, the node's readers and writers.
struct ParticipantEntitiesInfo {
    Gid gid;
    std::vector<NodeEntitiesInfo> node_entities_info_seq;
};

}  // namespace lirex::bus
