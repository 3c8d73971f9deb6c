#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/dds_entity.h"
#include "bus/ros2_qos.h"
#include "bus/wire_conversion.h"

namespace lirex::bus {

// The kinds a subscriber takes. Clouds, images and transforms are
// decoded; ros_discovery_info's samples (either Gid size) are kept as
// their bytes only, for decoders of their own.
enum class MessageKind { PointCloud2, Image, TFMessage, EntitiesInfoJazzy, EntitiesInfoHumble };

// The kind of a DDS type name the bus can decode; false for any other.
bool message_kind_of(const std::string& dds_type, MessageKind& kind);

// One sample as a subscriber got it: decoded by the DDS from the project's
// IDL, with the bytes that came over the wire when asked for.
struct ReceivedSample {
    MessageKind kind = MessageKind::PointCloud2;
    Owned<PointCloud2> cloud;  // kind PointCloud2
    Owned<Image> image;        // kind Image
    TFMessage transforms;      // kind TFMessage
    std::vector<uint8_t> cdr;  // the serialised sample, encapsulation header first
    int64_t received_ns = 0;   // CLOCK_REALTIME when taken
    size_t wire_bytes = 0;     // size of the serialised sample
};

// A reader of one topic of the bus (a DDS topic name such as
// "rt/lirex/points") in a participant the caller owns.
class Ros2Subscriber {
public:
    // Throws BusError when DDS refuses the topic or the reader.
    static std::unique_ptr<Ros2Subscriber> open(const DdsEntity& participant, const std::string& dds_topic,
                                                MessageKind kind, const TopicQos& qos, bool keep_cdr);

    // Waits at most timeout for samples and takes every one there is.
    std::vector<ReceivedSample> take(std::chrono::milliseconds timeout);
    uint32_t matched_publishers() const;
    MessageKind kind() const { return kind_; }

private:
    Ros2Subscriber(const DdsEntity& participant, const std::string& dds_topic, MessageKind kind,
                   const TopicQos& qos, bool keep_cdr);

    MessageKind kind_;
    bool keep_cdr_;
    DdsEntity topic_;
    DdsEntity reader_;
    DdsEntity waitset_;
};

}  // namespace lirex::bus
