#pragma once

// The bytes of a ROS 2 message as a ROS 2 subscriber receives them and as
// ROS 2 recordings store them: the 4-byte encapsulation header of plain
// little-endian CDR (XCDR1) followed by the message's members in the order
// of their definition, each aligned to its own size counted from the end of
// the header, and the whole padded to a multiple of 4 with the number of
// padding bytes in the header's options, as the bus's DDS writes it.

#include <cstdint>
#include <vector>

#include "bus/ros2_messages.h"

namespace lirex::bus {

std::vector<uint8_t> cdr_of(const PointCloud2& message);
std::vector<uint8_t> cdr_of(const Image& message);
std::vector<uint8_t> cdr_of(const TFMessage& message);
// The Gids are fixed arrays on the wire: each must hold as many bytes as
// the first (the participant's), else std::invalid_argument.
std::vector<uint8_t> cdr_of(const ParticipantEntitiesInfo& message);

}  // namespace lirex::bus
