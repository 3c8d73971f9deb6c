/*
 * Reads one DDS topic and hands its samples out as plain messages, as serialised bytes or as both.
 * The constructor ties a read condition on the reader to a waitset; take() sleeps on that waitset,
 * then empties the reader one serialised sample at a time. Clouds, images and transforms pass
 * through decode(), which goes from the serialised form to the generated type and on to the plain
 * message, while the discovery kinds stay as bytes.
 */
#include "bus/ros2_subscriber.h"

#include <dds/ddsi/ddsi_serdata.h>
#include <time.h>

#include "bus/ros2_discovery_info.h"
#include "bus/ros2_names.h"

namespace lirex::bus {
namespace {

int64_t realtime_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

const dds_topic_descriptor_t& descriptor_of(MessageKind kind)
{
    switch (kind) {
    case MessageKind::PointCloud2: return sensor_msgs_msg_dds__PointCloud2__desc;
    case MessageKind::Image: return sensor_msgs_msg_dds__Image__desc;
    case MessageKind::TFMessage: return tf2_msgs_msg_dds__TFMessage__desc;
    case MessageKind::EntitiesInfoJazzy: return entities_info_descriptor(RosDistro::Jazzy);
    case MessageKind::EntitiesInfoHumble: return entities_info_descriptor(RosDistro::Humble);
    }
    throw BusError("no such message kind");
}

// Decodes a serialised sample into the generated type, then into the plain
// message; the generated sample's contents are freed on every path.
template <typename Wire>
auto decode(const ddsi_serdata* serdata, const dds_topic_descriptor_t& desc)
{
    // Zeroed so that freeing the contents after a failed decode meets null pointers instead of
    // garbage.
    Wire wire{};
    const bool ok = ddsi_serdata_to_sample(serdata, &wire, nullptr, nullptr);
    // Declared before the check, so the throw below frees the contents as well. On success the
    // return value is built before this destructor runs, so from_wire reads a sample that is still
    // whole.
    struct Release {
        Wire* w;
        const dds_topic_descriptor_t* d;
        ~Release() { dds_sample_free(w, d, DDS_FREE_CONTENTS); }
    } release{&wire, &desc};
    if (!ok) {
        throw BusError("a received sample does not decode as " + std::string(desc.m_typename));
    }
    return from_wire(wire);
}

// Holds the reference dds_takecdr hands over and drops it at the end of each round of take()'s
// loop, including on continue, break and a throw.
struct SerdataRef {
    ddsi_serdata* p = nullptr;
    ~SerdataRef()
    {
        if (p != nullptr) {
            ddsi_serdata_unref(p);
        }
    }
};

}  // namespace

// Leaves kind untouched when it returns false. The discovery kinds are not recognised here, so a
// caller has to name them itself.
bool message_kind_of(const std::string& dds_type, MessageKind& kind)
{
    if (dds_type == kPointCloud2Type) {
        kind = MessageKind::PointCloud2;
        return true;
    }
    if (dds_type == kImageType) {
        kind = MessageKind::Image;
        return true;
    }
    if (dds_type == kTFMessageType) {
        kind = MessageKind::TFMessage;
        return true;
    }
    return false;
}

std::unique_ptr<Ros2Subscriber> Ros2Subscriber::open(const DdsEntity& participant, const std::string& dds_topic,
                                                     MessageKind kind, const TopicQos& qos, bool keep_cdr)
{
    return std::unique_ptr<Ros2Subscriber>(new Ros2Subscriber(participant, dds_topic, kind, qos, keep_cdr));
}

Ros2Subscriber::Ros2Subscriber(const DdsEntity& participant, const std::string& dds_topic, MessageKind kind,
                               const TopicQos& qos, bool keep_cdr)
    : kind_(kind), keep_cdr_(keep_cdr)
{
    topic_ = DdsEntity(dds_create_topic(participant.get(), &descriptor_of(kind), dds_topic.c_str(), nullptr, nullptr),
                       "cannot create topic " + dds_topic);
    const DdsQos q = reader_qos(qos);
    reader_ = DdsEntity(dds_create_reader(participant.get(), topic_.get(), q.get(), nullptr),
                        "cannot create the reader of " + dds_topic);
    waitset_ = DdsEntity(dds_create_waitset(participant.get()), "cannot create a waitset");
    // The raw handle needs no owner: the condition is a child of the reader, and DDS deletes it
    // along with the reader. DDS_ANY_STATE makes it trigger on any sample, already read or not.
    const dds_entity_t condition = dds_create_readcondition(reader_.get(), DDS_ANY_STATE);
    if (condition < 0) {
        throw_dds("cannot create a read condition", condition);
    }
    if (const dds_return_t rc = dds_waitset_attach(waitset_.get(), condition, 0); rc < 0) {
        throw_dds("cannot wait for samples", rc);
    }
}

std::vector<ReceivedSample> Ros2Subscriber::take(std::chrono::milliseconds timeout)
{
    std::vector<ReceivedSample> out;
    // A timeout gives 0, which is no error: the loop below then finds the reader empty and take()
    // returns an empty vector.
    const dds_return_t woken =
        dds_waitset_wait(waitset_.get(), nullptr, 0, std::chrono::nanoseconds(timeout).count());
    if (woken < 0) {
        throw_dds("waiting for samples", woken);
    }
    for (;;) {
        SerdataRef serdata;
        dds_sample_info_t info{};
        const dds_return_t n = dds_takecdr(reader_.get(), &serdata.p, 1, &info, DDS_ANY_STATE);
        if (n < 0) {
            throw_dds("taking a sample", n);
        }
        if (n == 0) {
            break;
        }
        // Such an entry reports a change of instance state, for example a writer that has gone,
        // and carries no message to decode.
        if (!info.valid_data) {
            continue;
        }
        ReceivedSample sample;
        // Stamped before decoding, so the time spent on a large cloud does not count as transit
        // time.
        sample.received_ns = realtime_now_ns();
        sample.kind = kind_;
        sample.wire_bytes = ddsi_serdata_size(serdata.p);
        const bool decoded =
            kind_ == MessageKind::PointCloud2 || kind_ == MessageKind::Image || kind_ == MessageKind::TFMessage;
        // Kinds without a decoder here keep their bytes even when keep_cdr_ is false, as the
        // sample would otherwise carry no content.
        if (keep_cdr_ || !decoded) {
            sample.cdr.resize(sample.wire_bytes);
            ddsi_serdata_to_ser(serdata.p, 0, sample.wire_bytes, sample.cdr.data());
        }
        if (kind_ == MessageKind::PointCloud2) {
            sample.cloud = decode<sensor_msgs_msg_dds__PointCloud2_>(serdata.p, descriptor_of(kind_));
        } else if (kind_ == MessageKind::Image) {
            sample.image = decode<sensor_msgs_msg_dds__Image_>(serdata.p, descriptor_of(kind_));
        } else if (kind_ == MessageKind::TFMessage) {
            sample.transforms = decode<tf2_msgs_msg_dds__TFMessage_>(serdata.p, descriptor_of(kind_));
        }
        out.push_back(std::move(sample));
    }
    return out;
}

// A failed status query also gives 0, so 0 does not prove that no publisher is there.
uint32_t Ros2Subscriber::matched_publishers() const
{
    dds_subscription_matched_status_t status{};
    if (dds_get_subscription_matched_status(reader_.get(), &status) < 0) {
        return 0;
    }
    return status.current_count;
}

}  // namespace lirex::bus
