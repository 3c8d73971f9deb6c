#pragma once

#include "platform/capture_backend.h"
#include "toflib/hresult.h"

namespace krel::toflib {

// Receives every frame of the running stream on the capture thread and
// hands it to the frame sink. The sink is set once by the streaming object
// before any stream runs and is never changed while one does.
class SampleGrabberCallback {
public:
    void set_sink(lirex::platform::FrameSink sink) { sink_ = std::move(sink); }

    // Not used: frames arrive through BufferCB only.
    HRESULT SampleCB(double sample_time, const void* sample) { return S_OK; }
    // Calls the sink when one is set; S_OK in every case. The sample time
    // is the stamp's monotonic time in seconds.
    HRESULT BufferCB(double sample_time, const uint8_t* buffer, int32_t length,
                     const lirex::platform::FrameStamp& stamp);

private:
    lirex::platform::FrameSink sink_;
};

}  // namespace krel::toflib
