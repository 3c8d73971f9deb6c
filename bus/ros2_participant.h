#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus/dds_entity.h"

namespace lirex::bus {

// ROS 2 numbers its domains 0..232 (beyond, the DDS port numbers leave the
// range of UDP ports on Linux).
inline constexpr uint32_t kMaxRosDomain = 232;

// The domain a ROS 2 node would join: the option when given, else the
// ROS_DOMAIN_ID value when set and not empty, else 0. Throws BusError for a
// value that is not a number in range.
uint32_t resolve_domain(std::optional<uint32_t> option, const char* ros_domain_id);

// A DDS participant as ROS 2 creates it, in the given domain. Its network
// settings come from CYCLONEDDS_URI, as for ROS 2 nodes.
DdsEntity open_participant(uint32_t domain);

}  // namespace lirex::bus
