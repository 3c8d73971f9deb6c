#pragma once

#include <string>
#include <vector>

#include "bus/frame_recycler.h"
#include "bus/frame_source.h"

namespace lirex::bus {

// Frames of the library's running stream (Lirex_AcquireFrame): the metric
// points and the range and intensity planes of each, with its sequence
// number and capture time; only the parts wanted are converted. The caller
// starts the stream and keeps the connection open while the source is used.
class LirexFrameSource final : public FrameSource {
public:
    explicit LirexFrameSource(void* connection) : connection_(connection) {}

    Result next(std::chrono::milliseconds timeout, std::shared_ptr<BusFrame>& frame,
                const FrameContents& wanted) override;
    std::string error() const override { return error_; }

private:
    void* connection_;
    std::string error_;
    std::vector<uint32_t> planes_;
    FrameRecycler frames_;
};

}  // namespace lirex::bus
