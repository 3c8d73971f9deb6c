#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "bus/bus_frame.h"

namespace lirex::bus {

// Where the publisher's frames come from: the library's stream, or a
// synthetic cloud in tests and benchmarks. next() is called from one thread
// (the pump's acquisition thread) and returns within about the timeout; it
// may leave out the parts `wanted` does not ask for.
class FrameSource {
public:
    enum class Result {
        Frame,    // frame set
        Timeout,  // no frame within the timeout; ask again
        Ended,    // no more frames will come (error() says why when it is a failure)
    };

    virtual ~FrameSource() = default;
    virtual Result next(std::chrono::milliseconds timeout, std::shared_ptr<BusFrame>& frame,
                        const FrameContents& wanted) = 0;
    // Why the source ended; empty for an orderly end.
    virtual std::string error() const { return {}; }
};

}  // namespace lirex::bus
