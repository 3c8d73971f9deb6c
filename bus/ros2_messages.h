#pragma once

// The ROS 2 messages the bus publishes, as plain values: the fields of the
// public definitions of builtin_interfaces/Time, std_msgs/Header,
// sensor_msgs/PointField, sensor_msgs/PointCloud2 and sensor_msgs/Image.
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

}  // namespace lirex::bus
