/*
 * Publishes each frame as a point cloud, a depth image and an intensity image on three DDS topics.
 * open() validates the options, then the constructor joins the domain and creates the topics and
 * finally their writers, each step needing the entities of the one before. publish() converts and
 * writes only what has matched subscribers, and keeps the first failure in last_error_ under a
 * mutex, so that another thread can read it. The depth scratch buffer has no such lock, so
 * publish() calls must not overlap.
 */
#include "bus/ros2_publisher.h"

#include <algorithm>

#include "bus/frame_messages.h"
#include "bus/ros2_names.h"
#include "bus/ros2_participant.h"
#include "bus/wire_conversion.h"

namespace lirex::bus {
namespace {

DdsEntity create_topic(const DdsEntity& participant, const dds_topic_descriptor_t& type, const std::string& name)
{
    return DdsEntity(dds_create_topic(participant.get(), &type, name.c_str(), nullptr, nullptr),
                     "cannot create topic " + name);
}

DdsEntity create_writer(const DdsEntity& participant, const DdsEntity& topic, const dds_qos_t* qos,
                        const std::string& name)
{
    return DdsEntity(dds_create_writer(participant.get(), topic.get(), qos, nullptr),
                     "cannot create the writer of " + name);
}

// A failed query counts as no subscribers, so publish() then skips the topic and
// wait_for_subscribers() keeps waiting.
uint32_t matched_of(const DdsEntity& writer)
{
    dds_publication_matched_status_t status{};
    if (dds_get_publication_matched_status(writer.get(), &status) < 0) {
        return 0;
    }
    return status.current_count;
}

}  // namespace

std::unique_ptr<Ros2Publisher> Ros2Publisher::open(const PublisherOptions& options)
{
    if (auto why = invalid_ros_name(options.prefix)) {
        throw BusError("topic prefix \"" + options.prefix + "\" " + *why);
    }
    if (options.frame_id.empty()) {
        throw BusError("frame id must not be empty");
    }
    for (const char c : options.frame_id) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there and
        // be refused as a control character.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            throw BusError("frame id must not hold control characters");
        }
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Ros2Publisher>(new Ros2Publisher(options));
}

Ros2Publisher::Ros2Publisher(const PublisherOptions& options)
    : options_(options), participant_(open_participant(options.domain))
{
    const std::string points = dds_topic_of(ros_topic(options.prefix, kPointsTopic));
    const std::string depth = dds_topic_of(ros_topic(options.prefix, kDepthTopic));
    const std::string intensity = dds_topic_of(ros_topic(options.prefix, kIntensityTopic));
    points_topic_ = create_topic(participant_, sensor_msgs_msg_dds__PointCloud2__desc, points);
    depth_topic_ = create_topic(participant_, sensor_msgs_msg_dds__Image__desc, depth);
    intensity_topic_ = create_topic(participant_, sensor_msgs_msg_dds__Image__desc, intensity);
    // One QoS serves all three writers, each keeping its last 5 samples.
    const DdsQos qos = writer_qos({options.reliability, 5});
    points_writer_ = create_writer(participant_, points_topic_, qos.get(), points);
    depth_writer_ = create_writer(participant_, depth_topic_, qos.get(), depth);
    intensity_writer_ = create_writer(participant_, intensity_topic_, qos.get(), intensity);
}

bool Ros2Publisher::publish(const BusFrame& frame)
{
    // Records the reason only if none is stored yet, and returns false so that callers can report
    // and set their result in one expression.
    auto fail = [this](const std::string& why) {
        std::lock_guard lock(error_mutex_);
        if (last_error_.empty()) {
            last_error_ = why;
        }
        return false;
    };
    // Tested before any message is built, so a frame that fails it reaches none of the topics.
    if (!frame.consistent()) {
        return fail("frame " + std::to_string(frame.sequence) + " holds fewer values than its layout");
    }
    // A topic nobody subscribes to costs nothing: its message is not even
    // built. The cloud goes first, as what most subscribers wait for. The
    // wire forms borrow the messages' strings and buffers, so each message
    // lives until its write is done.
    bool ok = true;
    if (matched_of(points_writer_) != 0) {
        const PointCloud2 points = point_cloud_of(frame, options_.frame_id);
        WireCloud cloud;
        to_wire(points, cloud);
        // A failed write clears ok but does not return, so the remaining topics still get their
        // message.
        if (const dds_return_t rc = dds_write(points_writer_.get(), &cloud.sample); rc < 0) {
            ok = fail(std::string("writing points: ") + dds_strretcode(rc));
        }
    }
    // Used for both images in turn; it is refilled for the intensity only after the depth write
    // has returned.
    WireImage wire;
    if (matched_of(depth_writer_) != 0) {
        // The scratch buffer is a member so that its storage can serve frame after frame; the
        // message may borrow from it until the write below is done.
        const Image depth = depth_image_of(frame, options_.frame_id, depth_scratch_);
        to_wire(depth, wire);
        if (const dds_return_t rc = dds_write(depth_writer_.get(), &wire.sample); rc < 0) {
            ok = fail(std::string("writing depth: ") + dds_strretcode(rc));
        }
    }
    if (matched_of(intensity_writer_) != 0) {
        const Image intensity = intensity_image_of(frame, options_.frame_id);
        to_wire(intensity, wire);
        if (const dds_return_t rc = dds_write(intensity_writer_.get(), &wire.sample); rc < 0) {
            ok = fail(std::string("writing intensity: ") + dds_strretcode(rc));
        }
    }
    return ok;
}

MatchedSubscribers Ros2Publisher::matched() const
{
    return {matched_of(points_writer_), matched_of(depth_writer_), matched_of(intensity_writer_)};
}

bool Ros2Publisher::wait_for_subscribers(uint32_t count, std::chrono::milliseconds timeout,
                                         const std::atomic<bool>* cancel) const
{
    // Woken by every change of the writer's matches; the slices bound how
    // late a cancel is seen.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    // Limits what wakes the waitset to changes in the writer's matches.
    dds_set_status_mask(points_writer_.get(), DDS_PUBLICATION_MATCHED_STATUS);
    const DdsEntity waitset(dds_create_waitset(participant_.get()), "cannot create a waitset");
    if (const dds_return_t rc = dds_waitset_attach(waitset.get(), points_writer_.get(), 0); rc < 0) {
        throw_dds("cannot wait for subscribers", rc);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The count is tested before cancel and deadline, so a count of 0 or subscribers already
        // present give true at once, even with a zero timeout.
        if (matched_of(points_writer_) >= count) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if ((cancel != nullptr && cancel->load()) || now >= deadline) {
            return false;
        }
        // With 30 ms left the wait is 30 ms, not 100, so the deadline is not overrun by a whole
        // slice.
        const auto slice = std::min<std::chrono::nanoseconds>(kSlice, deadline - now);
        // The result is not needed: whether woken, timed out or failed, the loop tests the count,
        // cancel and deadline again.
        dds_waitset_wait(waitset.get(), nullptr, 0, slice.count());
    }
}

std::string Ros2Publisher::last_error() const
{
    std::lock_guard lock(error_mutex_);
    return last_error_;
}

}  // namespace lirex::bus
