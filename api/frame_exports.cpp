// The frame object: Lirex_AcquireFrame takes one frame of the stream into
// an object the caller holds, and every view is computed from that frame.

#include <chrono>
#include <cstdio>

#include "base/exception_boundary.h"
#include "api/frame_acquire.h"
#include "api/pipeline_access.h"
#include "api/playback_source.h"
#include "module/registry.h"
#include "ports/usb_identity.h"
#include "tof/TofFramePipeline.h"
#include "tof/frame_object.h"

struct Lirex_Frame final : krel::toflib::FrameObject {
    Lirex_Frame(krel::toflib::Frame frame, std::shared_ptr<const krel::toflib::FrameContext> context,
                std::string serial)
        : FrameObject(std::move(frame), std::move(context)), module_serial(std::move(serial))
    {
    }
    const std::string module_serial;
};

using krel::toflib::TofFramePipeline;

namespace lirex::api {

LIREX_RC acquire_frame(TofFramePipeline& pipeline, const std::string& serial, uint32_t timeoutMs, Lirex_Frame** frame)
{
    if (!pipeline.connected()) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    std::optional<krel::toflib::Frame> taken = pipeline.take_next_frame(std::chrono::milliseconds(timeoutMs));
    if (!taken) {
        // A wait that ended early: the library or the module closed, or
        // the bridge went away.
        if (pipeline.stream_closing()) {
            return LIREX_RC_NOT_CONNECTED;
        }
        if (lirex::playback::playing_ended()) {
            return LIREX_RC_END_OF_STREAM;
        }
        return pipeline.connected() ? LIREX_RC_TIMEOUT : LIREX_RC_NOT_INITIALIZED;
    }
    *frame = new Lirex_Frame(std::move(*taken), pipeline.frame_context(), serial);
    return LIREX_RC_SUCCESS;
}

}  // namespace lirex::api

namespace {

// The default module names itself by the serial number its USB link
// reports, else by the one it was told to open (its bridge is bound to
// that one too).
std::string DefaultModuleSerial(const lirex::module::Module& module)
{
    if (!module.serial().empty()) {
        return module.serial();
    }
    if (const auto identity = lirex::ports::usb_identity(); identity && !identity->serial.empty()) {
        return identity->serial;
    }
    return lirex::ports::wanted_usb_serial();
}

}  // namespace

extern "C" LIREX_API LIREX_RC Lirex_AcquireFrame(void* connectionHandle, uint32_t timeoutMs, Lirex_Frame** frame)
{
    return RunGuarded("Lirex_AcquireFrame", [&]() -> LIREX_RC {
        if (frame == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        *frame = nullptr;
        std::shared_ptr<lirex::module::Module> module;
        if (connectionHandle == nullptr || connectionHandle == LibraryContext() || LibraryContext() == nullptr) {
            module = lirex::module::DefaultModule();
        } else {
            module = lirex::module::ModuleForConnection(connectionHandle);
            if (module == nullptr) {
                return LIREX_RC_NOT_CONNECTED;
            }
        }
        const auto pipeline = module->pipeline();
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        return lirex::api::acquire_frame(*pipeline, DefaultModuleSerial(*module), timeoutMs, frame);
    });
}

// Each retain needs a matching Lirex_ReleaseFrame. Null is an error here, while the release
// accepts it.
extern "C" LIREX_API LIREX_RC Lirex_RetainFrame(Lirex_Frame* frame)
{
    if (frame == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    frame->retain();
    return LIREX_RC_SUCCESS;
}

extern "C" LIREX_API LIREX_RC Lirex_ReleaseFrame(Lirex_Frame* frame)
{
    // release() returns true when the object has to go, and the delete happens only then. Null
    // counts as success, so cleanup code need not test its handle.
    if (frame != nullptr && frame->release()) {
        delete frame;
    }
    return LIREX_RC_SUCCESS;
}

extern "C" LIREX_API LIREX_RC Lirex_FrameGetInfo(const Lirex_Frame* frame, Lirex_FrameInfo* info)
{
    if (frame == nullptr || info == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *info = frame->info();
    std::snprintf(info->moduleSerial, sizeof info->moduleSerial, "%s", frame->module_serial.c_str());
    return LIREX_RC_SUCCESS;
}

// No bytes are copied: the pointer comes from the frame, so the caller keeps its reference for as
// long as it reads the data.
extern "C" LIREX_API LIREX_RC Lirex_FrameGetRaw(const Lirex_Frame* frame, const uint8_t** data, size_t* size)
{
    if (frame == nullptr || data == nullptr || size == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *data = frame->raw();
    *size = frame->raw_size();
    return LIREX_RC_SUCCESS;
}

// Only the frame is checked here. The buffer and its capacity go to the frame's method as they
// are, and its result is returned unchanged; the exports below work the same way.
extern "C" LIREX_API LIREX_RC Lirex_FrameGetRawSamples(const Lirex_Frame* frame, uint32_t* out, size_t capacity)
{
    return RunGuarded("Lirex_FrameGetRawSamples", [&]() -> LIREX_RC {
        return frame == nullptr ? LIREX_RC_INVALID_ARG : frame->raw_samples(out, capacity);
    });
}

extern "C" LIREX_API LIREX_RC Lirex_FrameGetPlanes(const Lirex_Frame* frame, int32_t interleave, uint32_t* out,
                                                   size_t capacity)
{
    return RunGuarded("Lirex_FrameGetPlanes", [&]() -> LIREX_RC {
        return frame == nullptr ? LIREX_RC_INVALID_ARG : frame->planes(interleave != 0, out, capacity);
    });
}

// One capacity goes with both buffers, so it must hold for the smaller of the two.
extern "C" LIREX_API LIREX_RC Lirex_FrameGetImages(const Lirex_Frame* frame, uint16_t* first, uint16_t* second,
                                                   size_t capacity)
{
    return RunGuarded("Lirex_FrameGetImages", [&]() -> LIREX_RC {
        return frame == nullptr ? LIREX_RC_INVALID_ARG : frame->images(first, second, capacity);
    });
}

extern "C" LIREX_API LIREX_RC Lirex_FrameGetPointRecord(const Lirex_Frame* frame, void* buffer, size_t capacity)
{
    return RunGuarded("Lirex_FrameGetPointRecord", [&]() -> LIREX_RC {
        return frame == nullptr ? LIREX_RC_INVALID_ARG : frame->point_record(buffer, capacity);
    });
}

extern "C" LIREX_API LIREX_RC Lirex_FrameGetPoints(const Lirex_Frame* frame, float* xyzi, size_t capacity)
{
    return RunGuarded("Lirex_FrameGetPoints", [&]() -> LIREX_RC {
        return frame == nullptr ? LIREX_RC_INVALID_ARG : frame->points(xyzi, capacity);
    });
}
