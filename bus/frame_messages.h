#pragma once

// The ROS 2 messages of one frame. Each borrows the frame's buffers (or the
// caller's scratch buffer), which must outlive the message.

#include <cstdint>
#include <string>
#include <vector>

#include "bus/bus_frame.h"
#include "bus/ros2_messages.h"

namespace lirex::bus {

// The organised cloud: fields x, y, z, intensity (float32, 16 bytes a
// point), height lines, width pulses, NaN for invalid points, is_dense
// false.
PointCloud2 point_cloud_of(const BusFrame& frame, const std::string& frame_id);

// 16UC1: the distance along the module's viewing axis (z) in millimetres,
// rounded; 0 where the point is invalid or beyond what 16 bits hold, as ROS
// depth consumers read 0.
Image depth_image_of(const BusFrame& frame, const std::string& frame_id, std::vector<uint16_t>& scratch);

// mono16: the module's intensity values as they are.
Image intensity_image_of(const BusFrame& frame, const std::string& frame_id);

}  // namespace lirex::bus
