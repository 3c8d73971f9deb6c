#pragma once

// Between the plain messages and the C types idlc generates from
// idl/ros2_wire_types.idl, which the DDS serialises and deserialises.

#include <cstdint>
#include <vector>

#include "bus/ros2_messages.h"
#include "ros2_wire_types.h"

namespace lirex::bus {

// A message in its generated form, borrowing every string and buffer from
// the plain message it was made from: for writing only, while that
// message lives.
struct WireCloud {
    sensor_msgs_msg_dds__PointCloud2_ sample{};
    std::vector<sensor_msgs_msg_dds__PointField_> fields;
};
void to_wire(const PointCloud2& message, WireCloud& wire);

struct WireImage {
    sensor_msgs_msg_dds__Image_ sample{};
};
void to_wire(const Image& message, WireImage& wire);

struct WireTransforms {
    tf2_msgs_msg_dds__TFMessage_ sample{};
    std::vector<geometry_msgs_msg_dds__TransformStamped_> transforms;
};
void to_wire(const TFMessage& message, WireTransforms& wire);

// ParticipantEntitiesInfo in the generated type of its Gid size (the
// message's Gids must hold as many bytes as Gid_::data_); throws
// std::invalid_argument otherwise.
template <typename Sample, typename Node, typename GidT>
struct WireEntitiesInfo {
    Sample sample{};
    std::vector<Node> nodes;
    std::vector<std::vector<GidT>> gids;  // two a node: readers, writers
};
using WireEntitiesInfo16 = WireEntitiesInfo<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_,
                                            rmw_dds_common_msg_dds__NodeEntitiesInfo_, rmw_dds_common_msg_dds__Gid_>;
using WireEntitiesInfo24 =
    WireEntitiesInfo<humble_rmw_dds_common_msg_dds__ParticipantEntitiesInfo_,
                     humble_rmw_dds_common_msg_dds__NodeEntitiesInfo_, humble_rmw_dds_common_msg_dds__Gid_>;
void to_wire(const ParticipantEntitiesInfo& message, WireEntitiesInfo16& wire);
void to_wire(const ParticipantEntitiesInfo& message, WireEntitiesInfo24& wire);

// A received message with its own copy of the data; message.data views
// data. Move-only, so that the view never outlives its buffer.
template <typename Message>
struct Owned {
    Message message;
    std::vector<uint8_t> data;

    Owned() = default;
    Owned(Owned&&) noexcept = default;
    Owned& operator=(Owned&&) noexcept = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

Owned<PointCloud2> from_wire(const sensor_msgs_msg_dds__PointCloud2_& sample);
Owned<Image> from_wire(const sensor_msgs_msg_dds__Image_& sample);
// Transforms hold no buffer to view: a plain copy.
TFMessage from_wire(const tf2_msgs_msg_dds__TFMessage_& sample);

}  // namespace lirex::bus
