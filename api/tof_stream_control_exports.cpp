// Exports that connect the streaming context and control frame delivery.

#include "api/pipeline_access.h"
#include "base/exception_boundary.h"
#include "tof/TofFramePipeline.h"

using krel::toflib::current_pipeline;
using krel::toflib::invalid_parameter;
using krel::toflib::TofFramePipeline;

// Connects the stream through the pipeline. The acquisition exports that test connected() return
// an error until there is a connection.
extern "C" LIREX_API LIREX_RC Lirex_EnableFrameCapture(void)
{
    return RunGuarded("Lirex_EnableFrameCapture", []() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {  // the depth correction is the pipeline's
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->connect_stream();
    });
}

extern "C" LIREX_API LIREX_RC Lirex_ConfigStreaming(int32_t start)
{
    return RunGuarded("Lirex_ConfigStreaming", [&]() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        // The value goes down as the integer it is, not reduced to a flag as in the on/off
        // setters, so its meaning is decided in the pipeline.
        return pipeline->config_streaming(start);
    });
}

extern "C" LIREX_API LIREX_RC Lirex_TofStartStreaming(int32_t preset)
{
    return RunGuarded("Lirex_TofStartStreaming", [&]() -> LIREX_RC {
        // Only 20 and 50 are accepted; 30, for example, is a parameter error. The test comes
        // first, so a wrong preset is reported even without a pipeline.
        if (preset != 20 && preset != 50) {
            return invalid_parameter("Lirex_TofStartStreaming");
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->start_streaming(preset);
    });
}

// Needs a pipeline but tests no connection here; what stopping an idle stream returns is up to the
// pipeline.
extern "C" LIREX_API LIREX_RC Lirex_TofStopStreaming(void)
{
    return RunGuarded("Lirex_TofStopStreaming", []() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->stop_streaming();
    });
}

extern "C" LIREX_API LIREX_RC Lirex_UVC_SetStreamingFormat(uint32_t index)
{
    return RunGuarded("Lirex_UVC_SetStreamingFormat", [&]() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        // Only the low 8 bits are kept: 2 stays 2, and 258 (0x102) also selects 2. The range is
        // therefore not checked at this level.
        return pipeline->set_streaming_format(static_cast<uint8_t>(index & 0xFF));
    });
}

// Both pointers are required, so the count cannot be asked for with a null formats array.
extern "C" LIREX_API LIREX_RC Lirex_UVC_GetStreamingFormats(uint8_t* count, Lirex_StreamingFormatInfo* formats)
{
    return RunGuarded("Lirex_UVC_GetStreamingFormats", [&]() -> LIREX_RC {
        if (count == nullptr || formats == nullptr) {
            return invalid_parameter("Lirex_UVC_GetStreamingFormats");
        }
        const auto pipeline = current_pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        return pipeline->get_streaming_formats(count, formats);
    });
}

// A null pointer gives -5 here, as the interface has always reported it.
extern "C" LIREX_API LIREX_RC Lirex_GetStreamingConnectionType(uint32_t* type)
{
    return RunGuarded("Lirex_GetStreamingConnectionType", [&]() -> LIREX_RC {
        const auto pipeline = current_pipeline();
        // The pipeline is looked up before either test, and one code serves both cases, so the
        // result does not tell a null pointer from a closed library.
        if (type == nullptr || pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        *type = pipeline->stream_connection_type();
        return LIREX_RC_SUCCESS;
    });
}
