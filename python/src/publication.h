// The running stream's frames on the data bus, on the pump's threads; no
// Python is touched on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bus/frame_pump.h"
#include "bus/lirex_frame_source.h"
#include "bus/ros2_publisher.h"

namespace lirex_python {

struct PublicationOptions {
    std::string prefix;
    std::string frame_id;
    bool reliable = false;
    std::optional<uint32_t> domain;  // none: ROS_DOMAIN_ID, else 0
};

class Publication {
public:
    // Joins the domain and creates the topics; throws ResultError (-6 for
    // a name the bus refuses, -1 when DDS refuses).
    Publication(void* connection, const PublicationOptions& options);
    ~Publication();
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    void start();
    // Waits at most timeout for the source to end; true once it ended.
    bool wait_finished(std::chrono::milliseconds timeout);
    // Waits at most timeout for count subscribers of the points topic.
    bool wait_for_subscribers(uint32_t count, std::chrono::milliseconds timeout);
    void stop();

    lirex::bus::PumpStats stats() const { return pump_->stats(); }
    lirex::bus::MatchedSubscribers matched() const { return publisher_->matched(); }
    uint32_t domain() const { return domain_; }
    std::string error() const { return pump_->error(); }

private:
    uint32_t domain_ = 0;
    std::unique_ptr<lirex::bus::Ros2Publisher> publisher_;
    std::unique_ptr<lirex::bus::LirexFrameSource> source_;
    std::unique_ptr<lirex::bus::FramePump> pump_;
};

}  // namespace lirex_python
