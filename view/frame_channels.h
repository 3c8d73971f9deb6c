#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bus/bus_frame.h"
#include "bus/frame_pump.h"
#include "view/foxglove_protocol.h"
#include "view/view_server.h"

namespace lirex::view {

// The channels of one module: the data bus's three topics under the
// module's prefix, with the recordings' schema texts. Ids first_id,
// first_id + 1, first_id + 2.
struct ModuleChannels {
    uint32_t points = 0;
    uint32_t depth = 0;
    uint32_t intensity = 0;
};
std::vector<Channel> channels_of(const std::string& prefix, uint32_t first_id, ModuleChannels& ids);

// A module's frames onto its channels, encoded once per frame by the data
// bus's encoders whoever subscribes. Keeps the newest frame for a save.
class FrameChannels final : public bus::FrameSink {
public:
    FrameChannels(ViewServer& server, ModuleChannels ids, std::string frame_id)
        : server_(server), ids_(ids), frame_id_(std::move(frame_id))
    {
    }

    bool publish(const bus::BusFrame& frame) override;
    // The newest frame published; null before the first.
    std::shared_ptr<const bus::BusFrame> newest() const;
    uint64_t frames() const { return frames_; }
    uint64_t dropped_before_host() const { return dropped_before_host_; }

private:
    ViewServer& server_;
    const ModuleChannels ids_;
    const std::string frame_id_;
    std::vector<uint16_t> depth_scratch_;
    mutable std::mutex newest_mutex_;
    std::shared_ptr<const bus::BusFrame> newest_;
    std::atomic<uint64_t> frames_{0}, dropped_before_host_{0};
};

}  // namespace lirex::view
