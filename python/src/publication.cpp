/*
 * Connects a frame source to a bus publisher through a pump, and turns bad options or bus errors
 * into ResultError. The constructor checks the options, opens the publisher and wires the three
 * objects; no frame moves until start(). Waiting, stopping and statistics are passed on to the
 * pump, subscriber matching to the publisher.
 */
#include "publication.h"

#include <cstdlib>

#include "bus/ros2_names.h"
#include "bus/ros2_participant.h"
#include "interpreter.h"
#include "lirex/lirex.h"

namespace lirex_python {

Publication::Publication(void* connection, const PublicationOptions& options)
{
    // The result holds the reason when the name is refused and is empty when it is accepted, so a
    // true condition means failure.
    if (auto why = lirex::bus::invalid_ros_name(options.prefix)) {
        throw ResultError{LIREX_RC_INVALID_ARG, "the prefix \"" + options.prefix + "\" " + *why};
    }
    if (options.frame_id.empty()) {
        throw ResultError{LIREX_RC_INVALID_ARG, "the frame id must not be empty"};
    }
    if (options.domain && *options.domain > lirex::bus::kMaxRosDomain) {
        throw ResultError{LIREX_RC_INVALID_ARG,
                          "the domain must be 0.." + std::to_string(lirex::bus::kMaxRosDomain)};
    }
    lirex::bus::PublisherOptions bus;
    bus.prefix = options.prefix;
    bus.frame_id = options.frame_id;
    bus.reliability = options.reliable ? lirex::bus::Reliability::Reliable : lirex::bus::Reliability::BestEffort;
    try {
        bus.domain = lirex::bus::resolve_domain(options.domain, std::getenv("ROS_DOMAIN_ID"));
        publisher_ = lirex::bus::Ros2Publisher::open(bus);
    } catch (const lirex::bus::BusError& e) {
        throw ResultError{LIREX_RC_FAILURE, std::string("joining the data bus: ") + e.what()};
    }
    domain_ = bus.domain;
    // The pump gets references to both objects, so they must outlive it. pump_ is declared last in
    // the class and is therefore destroyed first.
    source_ = std::make_unique<lirex::bus::LirexFrameSource>(connection);
    pump_ = std::make_unique<lirex::bus::FramePump>(*source_, *publisher_, lirex::bus::PumpOptions{});
}

Publication::~Publication() { stop(); }

void Publication::start() { pump_->start(); }

bool Publication::wait_finished(std::chrono::milliseconds timeout) { return pump_->wait_finished(timeout); }

bool Publication::wait_for_subscribers(uint32_t count, std::chrono::milliseconds timeout)
{
    return publisher_->wait_for_subscribers(count, timeout);
}

void Publication::stop()
{
    if (pump_) {
        pump_->stop();
    }
}

}  // namespace lirex_python
