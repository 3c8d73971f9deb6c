#include "toflib/SampleGrabberCallback.h"

namespace krel::toflib {

HRESULT SampleGrabberCallback::BufferCB(double sample_time, const uint8_t* buffer, int32_t length)
{
    if (sink_) {
        sink_(buffer, length);
    }
    return S_OK;
}

}  // namespace krel::toflib
