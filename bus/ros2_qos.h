#pragma once

#include <cstdint>

#include "bus/dds_entity.h"

namespace lirex::bus {

enum class Reliability { BestEffort, Reliable };

enum class Durability { Volatile, TransientLocal };

// The QoS of one of the bus's topics as ROS 2 sets it: keep last depth.
// Best effort and volatile is ROS 2's sensor-data profile; reliable,
// transient local and a depth of 1 what ROS 2 gives the latched topics
// (/tf_static, ros_discovery_info), so that a late reader gets the last
// sample.
struct TopicQos {
    Reliability reliability = Reliability::BestEffort;
    int32_t depth = 5;
    Durability durability = Durability::Volatile;
};
inline constexpr TopicQos kLatchedQos{Reliability::Reliable, 1, Durability::TransientLocal};
// A reader of latched topics: the topics are keyless, so a reader's
// history holds the last samples of all writers together; ROS 2's static
// transform listener keeps 100, one for each of that many publishers.
inline constexpr TopicQos kLatchedReaderQos{Reliability::Reliable, 100, Durability::TransientLocal};

// Writers add what a ROS 2 reader expects of them: plain CDR (XCDR1) as
// the only data representation, and no dispose when the writer goes.
DdsQos writer_qos(const TopicQos& topic);
DdsQos reader_qos(const TopicQos& topic);
// The participant's user data as ROS 2 participants carry it.
DdsQos participant_qos();

inline constexpr const char* kParticipantUserData = "enclave=/;";

}  // namespace lirex::bus
