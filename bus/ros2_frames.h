#pragma once

// The coordinate frames of a module's data as ROS names them, and the
// static transforms between them (docs/coordinates.md draws them):
//   <base>_link           the module's body (REP 103): x forward along the
//                         viewing axis, y left, z up;
//   <base>_optical_frame  the same origin as a camera's optical frame:
//                         z forward, x right, y down; the images' frame;
//   <base>_reference      the reference plane the metric points are
//                         computed on: origin at the foot of the module's
//                         perpendicular, x toward pulse 0, y with the line
//                         index, z toward the module; the cloud's frame.
// Seen from the module, the reference plane's x grows to the right and its
// y upward, so the reference frame is the optical frame turned half a turn
// about x and moved the plane's distance forward.

#include <optional>
#include <string>

#include "bus/ros2_messages.h"

namespace lirex::bus {

// The module's height above the reference plane (199.17 module units of a
// millimetre), in metres.
inline constexpr double kModuleAboveReferencePlane = 0.19917;

struct FrameIds {
    std::string body;
    std::string optical;
    std::string reference;
};

// The frames of a module published under a topic prefix, so that several
// modules in one tree never share a frame: "/lirex" gives lirex_link,
// lirex_optical_frame and lirex_reference, "/robot/front" robot_front_link
// and so on, and "/" the names of "/lirex". The prefix must be valid
// (invalid_ros_name).
FrameIds frame_ids_for_prefix(const std::string& prefix);

// The frames named after a body frame the user chose: "cam_link" gives
// cam_link, cam_optical_frame, cam_reference; a name without "_link" gets
// the suffixes appended to it whole.
FrameIds frame_ids_for_body(const std::string& body);

// Why a frame id is refused (empty, a leading '/', a control character or
// a space), or nullopt.
std::optional<std::string> invalid_frame_id(const std::string& id);

// Where the module's body frame sits in a frame of the robot: translation
// in metres, then roll, pitch and yaw in radians about the parent's fixed
// x, y and z axes (applied in that order), as ROS's static transform
// publisher takes them.
struct Mount {
    std::string parent;
    double x = 0, y = 0, z = 0;
    double roll = 0, pitch = 0, yaw = 0;
};

// Reads "X,Y,Z,ROLL,PITCH,YAW" into the mount's pose; why it is refused,
// or nullopt.
std::optional<std::string> parse_pose(const std::string& text, Mount& mount);

Quaternion quaternion_of_rpy(double roll, double pitch, double yaw);
// The roll, pitch and yaw of a unit quaternion, as quaternion_of_rpy takes
// them: pitch within [-pi/2, pi/2], roll and yaw within [-pi, pi].
struct RollPitchYaw {
    double roll = 0, pitch = 0, yaw = 0;
};
RollPitchYaw rpy_of_quaternion(const Quaternion& q);

// The static transforms of the tree: the mount (when given) to the body,
// the body to the optical frame and the optical frame to the reference
// plane, all stamped with stamp.
TFMessage static_transforms(const FrameIds& frames, const std::optional<Mount>& mount, Time stamp);

}  // namespace lirex::bus
