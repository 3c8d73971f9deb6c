#pragma once

#include <optional>

#include "bus/frame_pump.h"
#include "bus/ros2_discovery_info.h"
#include "command_line.h"

namespace lirexctl {

// The options publish takes alike for one module and for several: the ROS
// release, the domain, the pump's rate and frame limit, and how long to run.
struct PublishOptions {
    std::optional<lirex::bus::RosDistro> ros_distro;  // unset: the bus's default
    std::optional<uint32_t> domain;                    // unset: ROS_DOMAIN_ID, else 0
    lirex::bus::PumpOptions pump;
    double seconds = 0;                                // 0: until the frames or Ctrl-C end it
};

// Reads them from the command line; a bad value is a usage error.
PublishOptions publish_options_from(const CommandLine& line);

}  // namespace lirexctl
