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

// 16UC1: each pixel's distance from the module along its viewing axis in
// millimetres, rounded, as ROS depth images hold it. The points' z is the
// height above the reference plane toward the module, which lies
// kModuleAboveReferencePlane above it (docs/coordinates.md), so the depth is
// that height less z. 0 (what ROS depth consumers read as no data) where the
// point is invalid, at or behind the module, or beyond what 16 bits hold.
inline constexpr float kModuleAboveReferencePlane = 0.19917f;  // metres
Image depth_image_of(const BusFrame& frame, const std::string& frame_id, std::vector<uint16_t>& scratch);

// mono16: the module's intensity values as they are.
Image intensity_image_of(const BusFrame& frame, const std::string& frame_id);

}  // namespace lirex::bus
