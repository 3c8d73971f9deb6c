/*
 * Turns the text of publish's options into typed values, leaving the struct's default in place for
 * an option that is not given.
 */
#include "publish_options.h"

#include <cstdint>
#include <string>

#include "bus/ros2_participant.h"
#include "tool_error.h"

namespace lirexctl {

PublishOptions publish_options_from(const CommandLine& line)
{
    PublishOptions options;
    if (auto s = line.value("--ros-distro")) {
        options.ros_distro = lirex::bus::ros_distro_of(*s);
        if (!options.ros_distro)
            throw usage_error("--ros-distro must be humble or jazzy (got \"" + *s + "\")");
    }
    // '--domain 0' fills the optional and so differs from no option at all, which leaves the
    // choice to ROS_DOMAIN_ID.
    if (auto s = line.value("--domain"))
        options.domain = static_cast<uint32_t>(parse_unsigned(*s, "--domain", 0, lirex::bus::kMaxRosDomain));
    if (auto s = line.value("--rate"))
        options.pump.max_rate_hz = static_cast<double>(parse_unsigned(*s, "--rate", 1, 1000));
    if (auto s = line.value("--frames"))
        options.pump.frame_limit = parse_unsigned(*s, "--frames", 1, UINT32_MAX);
    // Starts at 1 because 0 in this field means no time limit.
    if (auto s = line.value("--seconds"))
        options.seconds = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    return options;
}

}  // namespace lirexctl
