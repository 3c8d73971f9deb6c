/*
 * Feeds literal strings to the bus's naming and domain functions and compares the answers: which
 * prefixes are accepted, how prefix and topic join into ROS and DDS names, and which source
 * decides the domain. The tests share no state.
 */
#include <gtest/gtest.h>

#include "bus/dds_entity.h"
#include "bus/ros2_names.h"
#include "bus/ros2_participant.h"

namespace lirex::bus {
namespace {

TEST(RosNames, PrefixesAreAbsoluteRosNames)
{
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"/lirex", true},         {"/", true},          {"/robot_1/front", true}, {"/_x", true},
        {"", false},              {"lirex", false},     {"/lirex/", false},       {"//lirex", false},
        {"/a//b", false},         {"/1lirex", false},   {"/a/2b", false},         {"/li-rex", false},
        {"/li rex", false},       {"/~x", false},       {"/a.b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(!invalid_ros_name(c.name).has_value(), c.valid) << c.name;
    }
}

TEST(RosNames, TopicsAndTheirDdsNames)
{
    EXPECT_EQ(ros_topic("/lirex", kPointsTopic), "/lirex/points");
    // The root prefix already ends in the separator, so joining must not give "//depth/image_raw".
    EXPECT_EQ(ros_topic("/", kDepthTopic), "/depth/image_raw");
    EXPECT_EQ(dds_topic_of(ros_topic("/robot/lirex", kIntensityTopic)), "rt/robot/lirex/intensity/image_raw");
}

TEST(Domain, OptionThenRosDomainIdThenZero)
{
    EXPECT_EQ(resolve_domain(std::nullopt, nullptr), 0u);
    EXPECT_EQ(resolve_domain(std::nullopt, ""), 0u);
    EXPECT_EQ(resolve_domain(std::nullopt, "42"), 42u);
    EXPECT_EQ(resolve_domain(7u, "42"), 7u);
    EXPECT_EQ(resolve_domain(std::nullopt, "232"), 232u);
    // 233 is one past the highest accepted domain, 232. The others show that the whole text must
    // be plain decimal digits and that overflow is refused, not wrapped.
    for (const char* bad : {"233", "-1", "+3", "4x", " 4", "0x10", "99999999999999999999"}) {
        EXPECT_THROW(resolve_domain(std::nullopt, bad), BusError) << bad;
    }
    EXPECT_THROW(resolve_domain(233u, nullptr), BusError);
}

}  // namespace
}  // namespace lirex::bus
