/*
 * Names a module's coordinate frames, checks and parses what the user gives for them, and builds
 * the static transforms that link them. Frame names come from a topic prefix or from a body frame;
 * a parsed pose fills a Mount. static_transforms() joins both into a chain from the optional
 * parent through body and optical frame to the reference plane, using quaternion_of_rpy() for the
 * mount's rotation. The two checking functions return the reason for a refusal, and nullopt means
 * accepted.
 */
#include "bus/ros2_frames.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "bus/ros2_names.h"

namespace lirex::bus {

FrameIds frame_ids_for_prefix(const std::string& prefix)
{
    const std::string base = name_base_of(prefix);
    return {base + "_link", base + "_optical_frame", base + "_reference"};
}

FrameIds frame_ids_for_body(const std::string& body)
{
    constexpr std::string_view kLink = "_link";
    std::string base = body;
    // The strict comparison keeps a body named just "_link" whole, as stripping it would leave an
    // empty base.
    if (base.size() > kLink.size() && base.compare(base.size() - kLink.size(), kLink.size(), kLink) == 0) {
        base.resize(base.size() - kLink.size());
    }
    return {body, base + "_optical_frame", base + "_reference"};
}

std::optional<std::string> invalid_frame_id(const std::string& id)
{
    if (id.empty()) {
        return "must not be empty";
    }
    if (id.front() == '/') {
        return "must not begin with '/' (tf2 frame ids have none)";
    }
    for (const char c : id) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters; with it, UTF-8 names pass.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return "must not hold spaces or control characters";
        }
    }
    return std::nullopt;
}

// Values are stored as they are read, so after a refusal the mount may hold some of the new
// numbers. The parent is not touched.
std::optional<std::string> parse_pose(const std::string& text, Mount& mount)
{
    double* const fields[] = {&mount.x, &mount.y, &mount.z, &mount.roll, &mount.pitch, &mount.yaw};
    std::istringstream in(text);
    std::string part;
    size_t n = 0;
    while (std::getline(in, part, ',')) {
        if (n == 6) {
            return "must be six numbers X,Y,Z,ROLL,PITCH,YAW";
        }
        char* end = nullptr;
        errno = 0;
        const double v = std::strtod(part.c_str(), &end);
        // The whole part must be consumed: "1.5m" and "1 " are refused, while " 1" passes because
        // strtod skips leading blanks. errno catches values out of double's range, and isfinite
        // the "inf" and "nan" that strtod accepts.
        if (part.empty() || end != part.c_str() + part.size() || errno != 0 || !std::isfinite(v)) {
            return "holds \"" + part + "\", which is not a finite number";
        }
        *fields[n++] = v;
    }
    // getline yields no empty part after a final comma, so "1,2,3,4,5,6," counts six numbers and
    // needs the check of the last character.
    if (n != 6 || (!text.empty() && text.back() == ',')) {
        return "must be six numbers X,Y,Z,ROLL,PITCH,YAW";
    }
    return std::nullopt;
}

// Half angles combined as yaw * pitch * roll, which turns about the fixed x axis first. Roll and
// yaw of -90 degrees with pitch 0 give (-0.5, 0.5, -0.5, 0.5), the body-to-optical rotation in
// static_transforms().
Quaternion quaternion_of_rpy(double roll, double pitch, double yaw)
{
    const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
    const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
    return {sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
            cr * cp * cy + sr * sp * sy};
}

RollPitchYaw rpy_of_quaternion(const Quaternion& q)
{
    // Rounding can carry this slightly past 1 for a pitch near 90 degrees, where asin would return
    // NaN; hence the clamp below.
    const double sin_pitch = 2 * (q.w * q.y - q.z * q.x);
    return {std::atan2(2 * (q.w * q.x + q.y * q.z), 1 - 2 * (q.x * q.x + q.y * q.y)),
            std::asin(std::clamp(sin_pitch, -1.0, 1.0)),
            std::atan2(2 * (q.w * q.z + q.x * q.y), 1 - 2 * (q.y * q.y + q.z * q.z))};
}

TFMessage static_transforms(const FrameIds& frames, const std::optional<Mount>& mount, Time stamp)
{
    TFMessage m;
    // Without a mount the body is the root and the message holds two transforms instead of three.
    if (mount) {
        m.transforms.push_back({{stamp, mount->parent},
                                frames.body,
                                {{mount->x, mount->y, mount->z},
                                 quaternion_of_rpy(mount->roll, mount->pitch, mount->yaw)}});
    }
    // Optical axes in the body: z forward is the body's x, x right its -y,
    // y down its -z; the rotation of roll -90 degrees, yaw -90 degrees.
    m.transforms.push_back({{stamp, frames.body}, frames.optical, {{0, 0, 0}, {-0.5, 0.5, -0.5, 0.5}}});
    // The reference plane in the optical frame: x along, y and z reversed
    // (half a turn about x), its origin the plane's distance ahead.
    m.transforms.push_back(
        {{stamp, frames.optical}, frames.reference, {{0, 0, kModuleAboveReferencePlane}, {1, 0, 0, 0}}});
    return m;
}

}  // namespace lirex::bus
