/*
 * Builds the QoS objects for the bus's readers, writers and participants. Readers and writers both
 * start from topic_qos, so equal TopicQos values give settings that match each other; writer_qos
 * then adds what concerns writers alone. Each function throws BusError if DDS returns no QoS
 * object.
 */
#include "bus/ros2_qos.h"

#include <cstring>

namespace lirex::bus {
namespace {

// How long a reliable write may wait for room in the writer's history
// before it fails; bounds how long a stalled subscriber holds the
// publishing thread.
constexpr dds_duration_t kMaxBlockingTime = DDS_MSECS(100);

DdsQos topic_qos(const TopicQos& topic)
{
    DdsQos q(dds_create_qos());
    if (!q) {
        throw BusError("out of memory for a QoS");
    }
    // The blocking time has an effect on reliable writers only; a best-effort write does not wait
    // for acknowledgements.
    dds_qset_reliability(q.get(),
                         topic.reliability == Reliability::Reliable ? DDS_RELIABILITY_RELIABLE
                                                                    : DDS_RELIABILITY_BEST_EFFORT,
                         kMaxBlockingTime);
    dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, topic.depth);
    dds_qset_durability(q.get(), topic.durability == Durability::TransientLocal ? DDS_DURABILITY_TRANSIENT_LOCAL
                                                                                 : DDS_DURABILITY_VOLATILE);
    const dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
    dds_qset_data_representation(q.get(), 1, &xcdr1);
    return q;
}

}  // namespace

DdsQos writer_qos(const TopicQos& topic)
{
    DdsQos q = topic_qos(topic);
    dds_qset_writer_data_lifecycle(q.get(), false);
    return q;
}

DdsQos reader_qos(const TopicQos& topic)
{
    return topic_qos(topic);
}

DdsQos participant_qos()
{
    DdsQos q(dds_create_qos());
    if (!q) {
        throw BusError("out of memory for a QoS");
    }
    // The length leaves out the terminating zero, so the user data is exactly the 10 characters of
    // the string.
    dds_qset_userdata(q.get(), kParticipantUserData, std::strlen(kParticipantUserData));
    return q;
}

}  // namespace lirex::bus
