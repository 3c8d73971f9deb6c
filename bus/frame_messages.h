#pragma once

// The ROS 2 messages of one frame. Each borrows the frame's buffers (or the
// caller's scratch buffer), which must outlive the message.

#include <cstdint>
#include <string>
#include <vector>

#include "bus/bus_frame.h"
#include "bus/ros2_frames.h"
#include "bus/ros2_messages.h"

namespace lirex::bus {

// The organised cloud: fields x, y, z, intensity (float32, 16 bytes a
// point), height lines, width pulses, NaN for invalid points, is_dense
// false. Its coordinates are in the reference plane's frame.
PointCloud2 point_cloud_of(const BusFrame& frame, const std::string& frame_id);

// 16UC1 depth (REP 118): each pixel's distance from the module along the
// viewing axis, the z of its point in the optical frame, in millimetres,
// rounded. The points' z is the height above the reference plane toward
// the module, which lies kModuleAboveReferencePlane above it, so the depth
// is that height less z. 0 (what ROS depth consumers read as no data) where
// the point is invalid, at or behind the module, or beyond what 16 bits
// hold. frame_id is the optical frame.
Image depth_image_of(const BusFrame& frame, const std::string& frame_id, std::vector<uint16_t>& scratch);
// One pixel's depth as depth_image_of gives it.
uint16_t depth_mm_of(float reference_z);

// 16UC1 range: the module's range channel as it sent it, in its units
// (millimetres, docs/coordinates.md): the distance from the transmitter
// along the pixel's beam, not along the viewing axis; 0 for no
// measurement.
Image range_image_of(const BusFrame& frame, const std::string& frame_id);

// mono16: the module's intensity values as they are.
Image intensity_image_of(const BusFrame& frame, const std::string& frame_id);

}  // namespace lirex::bus
