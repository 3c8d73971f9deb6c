#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/dds_entity.h"
#include "bus/frame_pump.h"
#include "bus/ros2_qos.h"

namespace lirex::bus {

struct PublisherOptions {
    std::string prefix = "/lirex";       // ROS name the topics go under
    std::string frame_id = "lirex_link";  // every header's frame_id
    Reliability reliability = Reliability::BestEffort;
    uint32_t domain = 0;
};

struct MatchedSubscribers {
    uint32_t points = 0;
    uint32_t depth = 0;
    uint32_t intensity = 0;
};

// A device's frames as ROS 2 topics: <prefix>/points (PointCloud2),
// <prefix>/depth/image_raw (16UC1) and <prefix>/intensity/image_raw
// (mono16). publish() writes the three messages of a frame; a large sample
// goes out synchronously, so it belongs on a thread of its own (FramePump).
class Ros2Publisher final : public FrameSink {
public:
    // Joins the domain and creates the topics and writers; throws BusError
    // for invalid options or when DDS refuses.
    static std::unique_ptr<Ros2Publisher> open(const PublisherOptions& options);
    ~Ros2Publisher() override = default;

    bool publish(const BusFrame& frame) override;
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
    DdsEntity participant_;
    DdsEntity points_topic_, depth_topic_, intensity_topic_;
    DdsEntity points_writer_, depth_writer_, intensity_writer_;
    std::vector<uint16_t> depth_scratch_;
    mutable std::mutex error_mutex_;
    std::string last_error_;
};

}  // namespace lirex::bus
