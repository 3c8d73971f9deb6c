#pragma once

#include <cstdint>

#include "bus/dds_entity.h"

namespace lirex::bus {

enum class Reliability { BestEffort, Reliable };

// The QoS of one of the bus's topics as ROS 2 sets it: keep last depth,
// volatile. Best effort is ROS 2's sensor-data profile.
struct TopicQos {
    Reliability reliability = Reliability::BestEffort;
    int32_t depth = 5;
};

// Writers add what a ROS 2 reader expects of them: plain CDR (XCDR1) as
// the only data representation, and no dispose when the writer goes.
DdsQos writer_qos(const TopicQos& topic);
DdsQos reader_qos(const TopicQos& topic);
// The participant's user data as ROS 2 participants carry it.
DdsQos participant_qos();

inline constexpr const char* kParticipantUserData = "enclave=/;";

}  // namespace lirex::bus
