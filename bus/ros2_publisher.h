#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/dds_entity.h"
#include "bus/frame_pump.h"
#include "bus/ros2_discovery_info.h"
#include "bus/ros2_frames.h"
#include "bus/ros2_qos.h"

namespace lirex::bus {

struct PublisherOptions {
    std::string prefix = "/lirex";  // ROS name the topics go under
    // The module's body frame; empty: the frames follow the prefix
    // (frame_ids_for_prefix), else frame_ids_for_body(frame_id).
    std::string frame_id;
    std::optional<Mount> mount;  // where the body sits on the robot
    Reliability reliability = Reliability::BestEffort;
    uint32_t domain = 0;
    RosDistro ros_distro = kDefaultRosDistro;

    FrameIds frames() const { return frame_id.empty() ? frame_ids_for_prefix(prefix) : frame_ids_for_body(frame_id); }
};

struct MatchedSubscribers {
    uint32_t points = 0;
    uint32_t depth = 0;
    uint32_t range = 0;
    uint32_t intensity = 0;
};

// A device's frames as ROS 2 topics: <prefix>/points (PointCloud2, in the
// reference plane's frame), <prefix>/depth/image_raw (16UC1 depth),
// <prefix>/range/image_raw (16UC1, the module's range channel) and
// <prefix>/intensity/image_raw (mono16), the images in the optical frame;
// the static transforms between the frames on /tf_static and the node
// (node_name_for_prefix) on ros_discovery_info, both latched. publish()
// writes the messages of a frame; a large sample goes out synchronously,
// so it belongs on a thread of its own (FramePump).
class Ros2Publisher final : public FrameSink {
public:
    // Joins the domain and creates the topics and writers; throws BusError
    // for invalid options or when DDS refuses.
    static std::unique_ptr<Ros2Publisher> open(const PublisherOptions& options);
    ~Ros2Publisher() override = default;

    bool publish(const BusFrame& frame) override;
    // The points for the points and depth topics, the images for the range
    // and intensity ones, each while a topic of it has a subscriber.
    FrameContents wanted() const override;
    MatchedSubscribers matched() const;
    // Waits until the points topic has at least count subscribers, at most
    // timeout, checking cancel (when given) every few milliseconds.
    bool wait_for_subscribers(uint32_t count, std::chrono::milliseconds timeout,
                              const std::atomic<bool>* cancel = nullptr) const;
    // The first write failure, for the status line.
    std::string last_error() const;

private:
    explicit Ros2Publisher(const PublisherOptions& options);

    PublisherOptions options_;
    FrameIds frames_;
    DdsEntity participant_;
    DdsEntity points_topic_, depth_topic_, range_topic_, intensity_topic_, tf_static_topic_;
    DdsEntity points_writer_, depth_writer_, range_writer_, intensity_writer_, tf_static_writer_;
    std::optional<DiscoveryInfoWriter> discovery_info_;
    std::vector<uint16_t> depth_scratch_;
    mutable std::mutex error_mutex_;
    std::string last_error_;
};

}  // namespace lirex::bus
