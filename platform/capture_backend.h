#pragma once

#include "platform/internal_export.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lirex/toflib.h"

namespace lirex::platform {

// What the capture component needs of a video device: the devices with
// display names, their formats, format selection, a stream that hands every
// frame to a sink on a thread of the device's own, and the UVC extension
// unit's controls. The real backend speaks V4L2; the virtual module's video
// bridge is the other implementation.
//
// Results are 0 or a negative errno value. A device object owns its capture
// thread: stop_streaming() (and the destructor) signal it and join it, so
// the sink is never called once they return.

using Guid = std::array<uint8_t, 16>;

// The media subtype of a FOURCC format: the fourcc in the first 32-bit
// field (little-endian), then 0000-0010-8000-00AA00389B71.
LIREX_PLATFORM_EXPORT Guid fourcc_subtype(uint32_t fourcc);
LIREX_PLATFORM_EXPORT uint32_t guid_first_field(const Guid& guid);

struct VideoDeviceInfo {
    // "vid_xxxx&pid_yyyy <node path>" for a USB device (lower-case hex), the
    // node path alone otherwise.
    std::string display_name;
    std::string path;
    // The USB device the node belongs to: its serial number string and its
    // port path ("<bus>-<port>[.<port>...]", as sysfs names it); empty when
    // the device has none or is not on USB. A module's bridge is bound to
    // its control face by these.
    std::string usb_serial;
    std::string usb_port_path;
};

struct CaptureFormat {
    // False for formats whose frames are not plain width x height x bits
    // (compressed formats); the capture component lists only plain ones.
    bool plain_video = true;
    Guid subtype{};
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bits_per_pixel = 0;
    // Frame interval in 100-ns units (0 when the device reports none).
    uint64_t interval_100ns = 0;
};

// One unit or terminal of the device's VideoControl interface.
struct TopologyNode {
    uint8_t id = 0;
    uint8_t subtype = 0;  // the class-specific descriptor subtype
    Guid extension_code{};  // extension units only
};
inline constexpr uint8_t kExtensionUnitSubtype = 0x06;

// What the device says of each frame besides its bytes.
struct FrameStamp {
    // Frames the device counted since the stream started (V4L2 `sequence`,
    // widened past its 32 bits), so a gap is a frame lost before the host.
    uint64_t sequence = 0;
    // When the frame was captured, CLOCK_MONOTONIC, and the same instant on
    // CLOCK_REALTIME, in nanoseconds.
    int64_t monotonic_ns = 0;
    int64_t realtime_ns = 0;
};

// CLOCK_MONOTONIC now, and the stamp of a monotonic instant with its
// CLOCK_REALTIME counterpart (the clocks' offset read now).
LIREX_PLATFORM_EXPORT int64_t monotonic_now_ns();
LIREX_PLATFORM_EXPORT FrameStamp stamp_of(uint64_t sequence, int64_t monotonic_ns);

// The frame sink: the buffer of one dequeued frame, its byte count and its
// stamp, valid for the duration of the call only. It runs on the capture
// thread and must not throw.
using FrameSink = std::function<void(const uint8_t* data, int32_t length, const FrameStamp& stamp)>;

// Told once, on the capture thread, that a stream ended by itself: the
// device went away (-ENODEV) or failed (another negative errno), or it has
// no more frames to give (0: a recording played to its end). Never called
// once stop_streaming() has returned.
using StreamEndSink = std::function<void(int error)>;

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;

    // 0 when the node captures video with streaming I/O, else negative.
    virtual int check_capture() = 0;
    // Every format the device offers, in its own order.
    virtual int list_formats(std::vector<CaptureFormat>& formats) = 0;
    virtual int set_format(const CaptureFormat& format) = 0;
    // Starts the capture thread; each frame goes to sink without conversion.
    virtual int start_streaming(FrameSink sink) = 0;
    // Stops and joins the capture thread; 0 also when it was not running,
    // or when its stream had already ended by itself.
    virtual int stop_streaming() = 0;
    // How many delivered frames wait untaken at the receiver. A device that
    // can wait (a recording played as fast as it is taken) paces itself by
    // it; a live device cannot and ignores it. Set before start_streaming;
    // it stays callable until stop_streaming returns.
    virtual void set_backlog(std::function<size_t()> backlog) { static_cast<void>(backlog); }
    // Where the streams started from now on report an end of their own. A
    // device that cannot go away never calls it.
    virtual void set_end_sink(StreamEndSink sink) { static_cast<void>(sink); }

    // The units and terminals of the VideoControl interface.
    virtual int topology(std::vector<TopologyNode>& nodes) = 0;
    // Extension-unit controls (UVC_GET_CUR, UVC_SET_CUR, UVC_GET_LEN).
    // A get whose size differs from the control's length fails with
    // -ENOBUFS, as the uvcvideo driver does.
    virtual int xu_get(uint8_t unit, uint8_t selector, uint8_t* data, uint16_t size) = 0;
    virtual int xu_set(uint8_t unit, uint8_t selector, const uint8_t* data, uint16_t size) = 0;
    virtual int xu_length(uint8_t unit, uint8_t selector, uint16_t* length) = 0;

protected:
    CaptureDevice() = default;
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;
};

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;

    // The video capture devices, in a stable order. 0 with an empty list
    // when there are none.
    virtual int list_devices(std::vector<VideoDeviceInfo>& devices) = 0;
    // Opens a listed device; nullptr with *error set on failure.
    virtual std::unique_ptr<CaptureDevice> open(const VideoDeviceInfo& device, int* error) = 0;

protected:
    CaptureBackend() = default;
    CaptureBackend(const CaptureBackend&) = delete;
    CaptureBackend& operator=(const CaptureBackend&) = delete;
};

// The backend a capture component uses when it builds its graph; it keeps
// the devices it opened from it, so switching never affects an open device.
CaptureBackend& current_capture_backend();
// Selects the backend for graphs built from now on; nullptr selects the real
// V4L2 backend again. The backend must outlive every device opened from it.
LIREX_PLATFORM_EXPORT void select_capture_backend(CaptureBackend* backend);
// The real backend: V4L2 video nodes.
CaptureBackend& v4l2_capture_backend();

}  // namespace lirex::platform
