// Exports that take ToF frames and convert them: channel planes, raw
// samples, two 16-bit images and point clouds.

#include "api/pipeline_access.h"
#include "base/exception_boundary.h"
#include "tof/TofFramePipeline.h"

using krel::toflib::current_pipeline;
using krel::toflib::TofFramePipeline;

// The handle is not examined, so a null one is accepted. The pipeline is tested before count, so a
// null count with no pipeline gives LIREX_RC_NO_TOF_PIPELINE, not LIREX_RC_INVALID_ARG.
extern "C" LIREX_API LIREX_RC Lirex_GetTofFrameCount(void* connectionHandle, int32_t* count)
{
    return RunGuarded("Lirex_GetTofFrameCount", [&]() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        if (count == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        return pipeline->frame_count(count);
    });
}

// The handle is tested for null and then plays no part: the value comes from the library's one
// pipeline, not from a connection. No connected stream is needed, and dimensions is written only
// on success.
extern "C" LIREX_API LIREX_RC Lirex_GetTofFrameDimensions(void* connectionHandle, uint32_t* dimensions)
{
    return RunGuarded("Lirex_GetTofFrameDimensions", [&]() -> LIREX_RC {
        if (connectionHandle == nullptr || dimensions == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        *dimensions = pipeline->dimensions();
        return LIREX_RC_SUCCESS;
    });
}

// Tests run from cheap to specific: arguments, then the pipeline, then the stream connection. The
// first that fails decides the code, so a bad argument is reported even when the library is
// closed.
extern "C" LIREX_API LIREX_RC Lirex_AcquireTofFrames(void* connectionHandle, int32_t count, uint32_t* buffer,
                                                     int32_t* acquired)
{
    return RunGuarded("Lirex_AcquireTofFrames", [&]() -> LIREX_RC {
        // Only a negative count is refused; 0 goes on to the pipeline.
        if (connectionHandle == nullptr || count < 0 || buffer == nullptr || acquired == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        if (!pipeline->connected()) {
            return LIREX_RC_NOT_INITIALIZED;
        }
        // The interleave setting is read from the pipeline at each call, so a change applies from
        // the next acquisition on.
        return pipeline->acquire_planes(count, pipeline->sw_interleave(), buffer, acquired);
    });
}

// Takes frames whether or not the stream was connected: without a
// connection the streaming library hands out none and the result is 10.
extern "C" LIREX_API LIREX_RC Lirex_AcquireTofFrameNoInterleave(int32_t count, uint32_t* buffer, int32_t* acquired)
{
    return RunGuarded("Lirex_AcquireTofFrameNoInterleave", [&]() -> LIREX_RC {
        if (count < 0 || buffer == nullptr || acquired == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        // The fixed false replaces the sw_interleave() setting that Lirex_AcquireTofFrames passes;
        // otherwise both take the same path.
        return pipeline->acquire_planes(count, false, buffer, acquired);
    });
}

// Unlike Lirex_AcquireTofFrames it takes no handle, but it needs a connected stream just the same.
extern "C" LIREX_API LIREX_RC Lirex_AcquireTofFrameRaw(int32_t count, uint32_t* buffer, int32_t* acquired)
{
    return RunGuarded("Lirex_AcquireTofFrameRaw", [&]() -> LIREX_RC {
        if (count < 0 || buffer == nullptr || acquired == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        if (!pipeline->connected()) {
            return LIREX_RC_NOT_INITIALIZED;
        }
        return pipeline->acquire_raw(count, buffer, acquired);
    });
}

// Both images are required; there is no way to ask for one alone. No length comes with either
// pointer, so the caller answers for their size.
extern "C" LIREX_API LIREX_RC Lirex_TofGetFrame(uint16_t* first, uint16_t* second)
{
    return RunGuarded("Lirex_TofGetFrame", [&]() -> LIREX_RC {
        if (first == nullptr || second == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        if (!pipeline->connected()) {
            // An unconnected stream gives LIREX_RC_NOT_CONNECTED here, while the other
            // acquisitions that test for it give LIREX_RC_NOT_INITIALIZED. Callers that compare
            // codes depend on the difference.
            return LIREX_RC_NOT_CONNECTED;
        }
        return pipeline->acquire_split(first, second);
    });
}

extern "C" LIREX_API LIREX_RC Lirex_AcquireTofFramePcd(void* buffer)
{
    return RunGuarded("Lirex_AcquireTofFramePcd", [&]() -> LIREX_RC {
        if (buffer == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        // Read once into a local, so the three comparisons below judge the same value.
        const uint32_t format = pipeline->data_format();
        // Tested before the connection, so formats 3, 4 and 5 are reported as unsupported even
        // while no stream is connected.
        if (format == 3 || format == 4 || format == 5) {
            return LIREX_RC_PCD_FORMAT_NOT_SUPPORTED;
        }
        if (!pipeline->connected()) {
            return LIREX_RC_NOT_INITIALIZED;
        }
        return pipeline->acquire_point_cloud(buffer);
    });
}

// Any nonzero value switches it on. This flag is set on the pipeline itself, whereas
// Lirex_SetDepthCorrectionEnable sets one on the pipeline's frame layout. No connected stream is
// needed.
extern "C" LIREX_API LIREX_RC Lirex_SetAcquisitionDepthCorrection(int32_t on)
{
    return RunGuarded("Lirex_SetAcquisitionDepthCorrection", [&]() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        pipeline->set_acquisition_correction(on != 0);
        return LIREX_RC_SUCCESS;
    });
}
