// The module's frames: their names under a prefix or a chosen body frame,
// the mount's pose as the user writes it, and the static transforms that
// tie the reference plane's points to the body and the robot.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "bus/ros2_frames.h"

namespace lirex::bus {
namespace {

using Vec = std::array<double, 3>;

Vec rotate(const Quaternion& q, const Vec& v)
{
    const Vec u{q.x, q.y, q.z};
    auto cross = [](const Vec& a, const Vec& b) {
        return Vec{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    };
    Vec t = cross(u, v);
    for (double& c : t) c *= 2;
    const Vec c = cross(u, t);
    return {v[0] + q.w * t[0] + c[0], v[1] + q.w * t[1] + c[1], v[2] + q.w * t[2] + c[2]};
}

Vec carry(const Transform& t, const Vec& p)
{
    const Vec r = rotate(t.rotation, p);
    return {r[0] + t.translation.x, r[1] + t.translation.y, r[2] + t.translation.z};
}

void expect_near(const Vec& got, const Vec& want, const std::string& what)
{
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << " [" << i << "]";
}

TEST(Frames, NamesFollowThePrefixOrTheChosenBodyFrame)
{
    const struct {
        FrameIds got;
        const char* body;
        const char* optical;
        const char* reference;
    } cases[] = {
        {frame_ids_for_prefix("/lirex"), "lirex_link", "lirex_optical_frame", "lirex_reference"},
        {frame_ids_for_prefix("/"), "lirex_link", "lirex_optical_frame", "lirex_reference"},
        {frame_ids_for_prefix("/front"), "front_link", "front_optical_frame", "front_reference"},
        {frame_ids_for_prefix("/robot/front"), "robot_front_link", "robot_front_optical_frame",
         "robot_front_reference"},
        {frame_ids_for_body("cam_link"), "cam_link", "cam_optical_frame", "cam_reference"},
        {frame_ids_for_body("cam"), "cam", "cam_optical_frame", "cam_reference"},
        {frame_ids_for_body("_link"), "_link", "_link_optical_frame", "_link_reference"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.body, c.body);
        EXPECT_EQ(c.got.optical, c.optical);
        EXPECT_EQ(c.got.reference, c.reference);
    }
    for (const char* bad : {"", "/base_link", "a b", "a\tb"}) EXPECT_TRUE(invalid_frame_id(bad)) << bad;
    EXPECT_FALSE(invalid_frame_id("base_link"));
}

TEST(Frames, APoseIsSixFiniteNumbers)
{
    Mount m;
    ASSERT_FALSE(parse_pose("0.1,-2,3e-1,0,0.5,-1.5", m));
    EXPECT_EQ(m.x, 0.1);
    EXPECT_EQ(m.y, -2);
    EXPECT_EQ(m.z, 0.3);
    EXPECT_EQ(m.pitch, 0.5);
    EXPECT_EQ(m.yaw, -1.5);
    for (const char* bad : {"", "1,2,3,4,5", "1,2,3,4,5,6,7", "1,2,3,4,5,", ",1,2,3,4,5", "1,2,3,4,5,x", "1,2,3,4,5,nan",
                            "1,2,3,4,5,inf", "1,2,3,4,5,1e999", "1, 2,3,4,5,6x"}) {
        Mount n;
        EXPECT_TRUE(parse_pose(bad, n)) << bad;
    }
}

TEST(Frames, RollPitchYawTurnAboutTheFixedAxesInThatOrder)
{
    const double roll = 0.3, pitch = -0.7, yaw = 1.1;
    const Quaternion q = quaternion_of_rpy(roll, pitch, yaw);
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1, 1e-12);
    // The same turns one after the other: roll about x, then pitch about
    // the fixed y, then yaw about the fixed z.
    for (const Vec& v : {Vec{1, 0, 0}, Vec{0, 1, 0}, Vec{0.2, -0.5, 0.9}}) {
        const Vec a = rotate(quaternion_of_rpy(roll, 0, 0), v);
        const Vec b = rotate(quaternion_of_rpy(0, pitch, 0), a);
        const Vec c = rotate(quaternion_of_rpy(0, 0, yaw), b);
        expect_near(rotate(q, v), c, "rpy");
    }
    expect_near(rotate(quaternion_of_rpy(0, 0, M_PI / 2), {1, 0, 0}), {0, 1, 0}, "yaw 90 turns x to y");
    expect_near(rotate(quaternion_of_rpy(0, M_PI / 2, 0), {1, 0, 0}), {0, 0, -1}, "pitch 90 turns x down");
}

TEST(Frames, RollPitchYawComeBackFromTheirQuaternion)
{
    const struct {
        double roll, pitch, yaw;
    } cases[] = {{0, 0, 0}, {0.3, -0.7, 1.1}, {-3.1, 1.5, 3.1}, {M_PI / 2, 0, -M_PI / 2}, {0, -1.2, 2.5}};
    for (const auto& c : cases) {
        const RollPitchYaw back = rpy_of_quaternion(quaternion_of_rpy(c.roll, c.pitch, c.yaw));
        EXPECT_NEAR(back.roll, c.roll, 1e-9) << c.roll << " " << c.pitch << " " << c.yaw;
        EXPECT_NEAR(back.pitch, c.pitch, 1e-9) << c.roll << " " << c.pitch << " " << c.yaw;
        EXPECT_NEAR(back.yaw, c.yaw, 1e-9) << c.roll << " " << c.pitch << " " << c.yaw;
    }
    // The module's optical frame in its body: roll -90 degrees, yaw -90.
    const RollPitchYaw optical = rpy_of_quaternion({-0.5, 0.5, -0.5, 0.5});
    EXPECT_NEAR(optical.roll, -M_PI / 2, 1e-9);
    EXPECT_NEAR(optical.pitch, 0, 1e-9);
    EXPECT_NEAR(optical.yaw, -M_PI / 2, 1e-9);
}

TEST(Frames, TheTransformsCarryTheReferencePlaneToTheBodyAndTheRobot)
{
    const FrameIds f = frame_ids_for_prefix("/front");
    const Mount mount{"base_link", 0.5, 0, 0.2, 0, 0, M_PI / 2};
    const TFMessage m = static_transforms(f, mount, {12, 34});
    ASSERT_EQ(m.transforms.size(), 3u);
    const auto& robot = m.transforms[0].transform;
    const auto& optical = m.transforms[1].transform;
    const auto& reference = m.transforms[2].transform;
    EXPECT_EQ(m.transforms[0].header.frame_id, "base_link");
    EXPECT_EQ(m.transforms[0].child_frame_id, "front_link");
    EXPECT_EQ(m.transforms[1].header.frame_id, "front_link");
    EXPECT_EQ(m.transforms[1].child_frame_id, "front_optical_frame");
    EXPECT_EQ(m.transforms[2].header.frame_id, "front_optical_frame");
    EXPECT_EQ(m.transforms[2].child_frame_id, "front_reference");
    for (const auto& t : m.transforms) {
        EXPECT_EQ(t.header.stamp.sec, 12);
        EXPECT_EQ(t.header.stamp.nanosec, 34u);
    }
    // REP 103: the optical frame looks along the body's x, right is the
    // body's -y, down its -z.
    expect_near(carry(optical, {0, 0, 1}), {1, 0, 0}, "optical z");
    expect_near(carry(optical, {1, 0, 0}), {0, -1, 0}, "optical x");
    expect_near(carry(optical, {0, 1, 0}), {0, 0, -1}, "optical y");
    // The reference plane lies ahead of the module: its origin on the
    // viewing axis, its z pointing back at the module, its x to the right
    // and its y up as seen from the module.
    const auto body_of = [&](const Vec& p) { return carry(optical, carry(reference, p)); };
    expect_near(body_of({0, 0, 0}), {kModuleAboveReferencePlane, 0, 0}, "plane origin");
    expect_near(body_of({0, 0, kModuleAboveReferencePlane}), {0, 0, 0}, "the module");
    expect_near(body_of({0.1, 0, 0}), {kModuleAboveReferencePlane, -0.1, 0}, "plane x is right");
    expect_near(body_of({0, 0.1, 0}), {kModuleAboveReferencePlane, 0, 0.1}, "plane y is up");
    // The mount: yawed a quarter turn, the module looks along the robot's y.
    expect_near(carry(robot, body_of({0, 0, 0})), {0.5, kModuleAboveReferencePlane, 0.2}, "on the robot");
    // Without a mount, the body is the tree's root.
    EXPECT_EQ(static_transforms(f, std::nullopt, {}).transforms.size(), 2u);
}

}  // namespace
}  // namespace lirex::bus
