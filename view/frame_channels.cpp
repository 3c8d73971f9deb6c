/*
 * Turns each frame of a module into three encoded messages and hands them to the view server.
 * channels_of() describes the channels and fills in the ids that FrameChannels then publishes on,
 * so both must use the same ModuleChannels. The newest frame is also kept, under its own mutex,
 * for readers on other threads.
 */
#include "view/frame_channels.h"

#include "bus/frame_messages.h"
#include "bus/ros2_cdr.h"
#include "bus/ros2_names.h"
#include "record/messages.h"

namespace lirex::view {
namespace {

std::shared_ptr<const std::vector<uint8_t>> shared(std::vector<uint8_t> bytes)
{
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

}  // namespace

std::vector<Channel> channels_of(const std::string& prefix, uint32_t first_id, ModuleChannels& ids)
{
    using namespace lirex;
    // A first_id of 4 gives 4, 5 and 6, so the next module's ids have to start at 7 or later.
    ids = {first_id, first_id + 1, first_id + 2};
    auto channel = [&](uint32_t id, const char* relative, const char* type) {
        return Channel{id, bus::ros_topic(prefix, relative), type, std::string(record::schema_text(type))};
    };
    return {channel(ids.points, bus::kPointsTopic, record::kPointCloud2Type),
            channel(ids.depth, bus::kDepthTopic, record::kImageType),
            channel(ids.intensity, bus::kIntensityTopic, record::kImageType)};
}

bool FrameChannels::publish(const bus::BusFrame& frame)
{
    // An inconsistent frame is refused before anything is sent, kept or counted.
    if (!frame.consistent())
        return false;
    const auto log_time = static_cast<uint64_t>(frame.realtime_ns);
    server_.publish(ids_.points, log_time, shared(bus::cdr_of(bus::point_cloud_of(frame, frame_id_))));
    server_.publish(ids_.depth, log_time, shared(bus::cdr_of(bus::depth_image_of(frame, frame_id_, depth_scratch_))));
    server_.publish(ids_.intensity, log_time, shared(bus::cdr_of(bus::intensity_image_of(frame, frame_id_))));
    {
        // The frame is copied before the lock is taken, so newest() waits only for a pointer to be
        // moved.
        auto copy = std::make_shared<const bus::BusFrame>(frame);
        std::lock_guard lock(newest_mutex_);
        newest_ = std::move(copy);
    }
    ++frames_;
    dropped_before_host_ += frame.dropped_before;
    return true;
}

std::shared_ptr<const bus::BusFrame> FrameChannels::newest() const
{
    std::lock_guard lock(newest_mutex_);
    // The caller shares ownership, so its frame stays whole and unchanged while publish() moves on
    // to later ones.
    return newest_;
}

}  // namespace lirex::view
