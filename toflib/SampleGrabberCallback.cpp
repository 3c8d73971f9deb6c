/*
 * Passes each captured buffer on by calling the sink directly, and drops it when no sink is set.
 */
#include "toflib/SampleGrabberCallback.h"

namespace krel::toflib {

HRESULT SampleGrabberCallback::BufferCB(double sample_time, const uint8_t* buffer, int32_t length,
                                        const lirex::platform::FrameStamp& stamp)
{
    if (sink_) {
        sink_(buffer, length, stamp);
    }
    return S_OK;
}

}  // namespace krel::toflib
