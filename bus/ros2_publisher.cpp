/*
 * Turns frames into ROS 2 messages and writes them over DDS, building a message only when its
 * topic has a matched subscriber. open() checks the options and then constructs the publisher,
 * which joins the domain, creates topics and writers, writes the static transforms once and
 * announces the node. After that a caller can ask wanted() what the next frame should hold and
 * pass the frame to publish(). Both rest on the writers' matched counts, and the first failure is
 * kept under a mutex for last_error().
 */
#include "bus/ros2_publisher.h"

#include <time.h>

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

// A failed status query counts as no subscribers, so publish() passes over the topic and wanted()
// does not ask for its data.
uint32_t matched_of(const DdsEntity& writer)
{
    dds_publication_matched_status_t status{};
    if (dds_get_publication_matched_status(writer.get(), &status) < 0) {
        return 0;
    }
    return status.current_count;
}

}  // namespace

// Every check comes before the constructor, so bad options throw before a participant exists, and
// options.frames() works from a prefix already known to be valid. An empty frame id is let through
// because the frame names then follow the prefix; a mount's parent is checked whenever a mount is
// given.
std::unique_ptr<Ros2Publisher> Ros2Publisher::open(const PublisherOptions& options)
{
    if (auto why = invalid_ros_name(options.prefix)) {
        throw BusError("topic prefix \"" + options.prefix + "\" " + *why);
    }
    if (!options.frame_id.empty()) {
        if (auto why = invalid_frame_id(options.frame_id)) {
            throw BusError("frame id \"" + options.frame_id + "\" " + *why);
        }
    }
    if (options.mount) {
        if (auto why = invalid_frame_id(options.mount->parent)) {
            throw BusError("parent frame \"" + options.mount->parent + "\" " + *why);
        }
    }
    return std::unique_ptr<Ros2Publisher>(new Ros2Publisher(options));
}

// Entities are created in the order they depend on each other: participant, topics, writers, then
// the discovery record that lists the writers. If a step throws, the members built so far are
// destroyed in reverse order of their declaration, so the order in the class matters too.
Ros2Publisher::Ros2Publisher(const PublisherOptions& options)
    : options_(options), frames_(options.frames()), participant_(open_participant(options.domain))
{
    const std::string points = dds_topic_of(ros_topic(options.prefix, kPointsTopic));
    const std::string depth = dds_topic_of(ros_topic(options.prefix, kDepthTopic));
    const std::string range = dds_topic_of(ros_topic(options.prefix, kRangeTopic));
    const std::string intensity = dds_topic_of(ros_topic(options.prefix, kIntensityTopic));
    // No prefix goes in here: the name becomes "rt/tf_static" whatever the options say.
    const std::string tf_static = dds_topic_of(kTfStaticTopic);
    points_topic_ = create_topic(participant_, sensor_msgs_msg_dds__PointCloud2__desc, points);
    depth_topic_ = create_topic(participant_, sensor_msgs_msg_dds__Image__desc, depth);
    range_topic_ = create_topic(participant_, sensor_msgs_msg_dds__Image__desc, range);
    intensity_topic_ = create_topic(participant_, sensor_msgs_msg_dds__Image__desc, intensity);
    tf_static_topic_ = create_topic(participant_, tf2_msgs_msg_dds__TFMessage__desc, tf_static);
    // The four data writers share this QoS: the caller's reliability, a history of 5 samples and
    // the default volatile durability, so a subscriber that joins late gets no earlier frames.
    const DdsQos qos = writer_qos({options.reliability, 5});
    points_writer_ = create_writer(participant_, points_topic_, qos.get(), points);
    depth_writer_ = create_writer(participant_, depth_topic_, qos.get(), depth);
    range_writer_ = create_writer(participant_, range_topic_, qos.get(), range);
    intensity_writer_ = create_writer(participant_, intensity_topic_, qos.get(), intensity);
    const DdsQos latched = writer_qos(kLatchedQos);
    tf_static_writer_ = create_writer(participant_, tf_static_topic_, latched.get(), tf_static);

    // Static transforms are stamped once, when they start to hold; the
    // transient-local writer keeps them for whoever joins later.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit
    // time_t. For example, 1,700,000,000 s becomes 1.7e18 ns, below the int64_t limit of about
    // 9.2e18.
    const TFMessage transforms = static_transforms(
        frames_, options.mount, time_of(int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec));
    WireTransforms wire;
    to_wire(transforms, wire);
    if (const dds_return_t rc = dds_write(tf_static_writer_.get(), &wire.sample); rc < 0) {
        throw_dds("writing the static transforms", rc);
    }
    // Announced last, once the five writers it is given pointers to have been created.
    discovery_info_.emplace(participant_, options.ros_distro);
    discovery_info_->announce("/", node_name_for_prefix(options.prefix),
                              {&points_writer_, &depth_writer_, &range_writer_, &intensity_writer_,
                               &tf_static_writer_});
}

// Returns false when the frame is malformed or a write failed, and true when nothing was written
// because nobody subscribes. A failed write does not stop the topics after it; ok can only go from
// true to false, as fail() returns false each time.
bool Ros2Publisher::publish(const BusFrame& frame)
{
    // Keeps the first reason and drops later ones, so a repeated failure does not hide what
    // started it. The lock is needed because last_error() may be called from another thread.
    auto fail = [this](const std::string& why) {
        std::lock_guard lock(error_mutex_);
        if (last_error_.empty()) {
            last_error_ = why;
        }
        return false;
    };
    // Checked before any message is built, as the conversions read the frame's values according to
    // its layout.
    if (!frame.well_formed()) {
        return fail("frame " + std::to_string(frame.sequence) + " holds fewer values than its layout");
    }
    // A topic nobody subscribes to costs nothing: its message is not even
    // built, and wanted() spares the frame's conversion to it. A subscriber
    // that came after the frame was taken without the part it reads gets
    // the next frame. The cloud goes first, as what most subscribers wait
    // for. The wire forms borrow the messages' strings and buffers, so each
    // message lives until its write is done.
    bool ok = true;
    if (frame.holds_points() && matched_of(points_writer_) != 0) {
        const PointCloud2 points = point_cloud_of(frame, frames_.reference);
        WireCloud cloud;
        to_wire(points, cloud);
        if (const dds_return_t rc = dds_write(points_writer_.get(), &cloud.sample); rc < 0) {
            ok = fail(std::string("writing points: ") + dds_strretcode(rc));
        }
    }
    // Shared by the three image topics in turn; each block fills it from its own message before
    // writing, since the message it borrowed from before is gone by then.
    WireImage wire;
    if (frame.holds_points() && matched_of(depth_writer_) != 0) {
        // Depth is computed from the points, hence the test for holds_points() above rather than
        // holds_images(). The scratch buffer is a member, so publish() must not run on two threads
        // at once.
        const Image depth = depth_image_of(frame, frames_.optical, depth_scratch_);
        to_wire(depth, wire);
        if (const dds_return_t rc = dds_write(depth_writer_.get(), &wire.sample); rc < 0) {
            ok = fail(std::string("writing depth: ") + dds_strretcode(rc));
        }
    }
    if (frame.holds_images() && matched_of(range_writer_) != 0) {
        const Image range = range_image_of(frame, frames_.optical);
        to_wire(range, wire);
        if (const dds_return_t rc = dds_write(range_writer_.get(), &wire.sample); rc < 0) {
            ok = fail(std::string("writing range: ") + dds_strretcode(rc));
        }
    }
    if (frame.holds_images() && matched_of(intensity_writer_) != 0) {
        const Image intensity = intensity_image_of(frame, frames_.optical);
        to_wire(intensity, wire);
        if (const dds_return_t rc = dds_write(intensity_writer_.get(), &wire.sample); rc < 0) {
            ok = fail(std::string("writing intensity: ") + dds_strretcode(rc));
        }
    }
    return ok;
}

// Must agree with the conditions in publish(): a lone depth subscriber gives points true and
// images false, because the depth image is made from the points.
FrameContents Ros2Publisher::wanted() const
{
    const MatchedSubscribers m = matched();
    FrameContents c;
    c.points = m.points != 0 || m.depth != 0;
    c.images = m.range != 0 || m.intensity != 0;
    return c;
}

MatchedSubscribers Ros2Publisher::matched() const
{
    return {matched_of(points_writer_), matched_of(depth_writer_), matched_of(range_writer_),
            matched_of(intensity_writer_)};
}

// Tests the count before cancel and deadline, so a count already reached returns true even with a
// zero timeout or a cancel pending, and a count of 0 returns at once.
bool Ros2Publisher::wait_for_subscribers(uint32_t count, std::chrono::milliseconds timeout,
                                         const std::atomic<bool>* cancel) const
{
    // Woken by every change of the writer's matches; the slices bound how
    // late a cancel is seen.
    constexpr auto kSlice = std::chrono::milliseconds(100);
    dds_set_status_mask(points_writer_.get(), DDS_PUBLICATION_MATCHED_STATUS);
    const DdsEntity waitset(dds_create_waitset(participant_.get()), "cannot create a waitset");
    if (const dds_return_t rc = dds_waitset_attach(waitset.get(), points_writer_.get(), 0); rc < 0) {
        throw_dds("cannot wait for subscribers", rc);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reading the status also clears its changed flag, so the next wait sleeps until there is
        // a new match or loss. A change that falls between this test and the wait sets the flag
        // again and ends the wait at once.
        if (matched_of(points_writer_) >= count) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if ((cancel != nullptr && cancel->load()) || now >= deadline) {
            return false;
        }
        // Never negative, as the deadline test has just passed. A timeout of 250 ms is waited out
        // in slices of about 100, 100 and 50 ms. The result of the wait is not needed, because the
        // loop tests the count again either way.
        const auto slice = std::min<std::chrono::nanoseconds>(kSlice, deadline - now);
        dds_waitset_wait(waitset.get(), nullptr, 0, slice.count());
    }
}

std::string Ros2Publisher::last_error() const
{
    std::lock_guard lock(error_mutex_);
    return last_error_;
}

}  // namespace lirex::bus
