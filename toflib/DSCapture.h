#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "toflib/bridge_binding.h"
#include "lirex/toflib.h"
#include "platform/capture_backend.h"
#include "toflib/SampleGrabberCallback.h"
#include "toflib/hresult.h"

namespace krel::toflib {

// The capture component: finds the module's video bridge among the video
// devices of the current capture backend, lists and selects its formats,
// runs and stops its stream (frames go to the frame sink on the device's
// capture thread) and reaches the bridge's extension unit, whose one-byte
// camera-control (CCI) properties it reads and writes.
//
// Every failure point prints "<ERROR> <op>() line == <point>, Error code =
// 0x<hr>. " to standard output, releases everything (ReleaseAll) and returns
// the code. The points of the capture graph and where they sit here:
//
//   Init
//     206  listing the video devices; no device at all is VFW_E_NOT_FOUND
//     211  no device whose display name holds the bridge's ids: E_HANDLE
//     223  opening the bridge's video node
//     245  the node does not capture video with streaming I/O
//   FindExtensionUnit
//     475  reading the VideoControl descriptors
//     478  the VideoControl interface lists no unit or terminal: E_UNEXPECTED
//   QueryStreamFormats  330 not initialised; 353 the format enumeration
//   SetStreamFormat     388 not initialised; 403 the format enumeration
//   Run                 440 not initialised
//   set_CCI_Property    523 refused; 543 the control request
//   get_CCI_Property    551 refused; 572 the control request; 575 the
//                       control is not one byte long (E_FAIL)
//   get_CCI_PropertySize 586 refused; 612 the length request
//
// The steps of the Windows graph with no counterpart here (COM set-up,
// graph and filter creation, adding filters, pin connections, node
// instances, the stream-configuration reset) cannot fail and keep no point.
class DSCapture {
public:
    DSCapture();
    ~DSCapture();
    DSCapture(const DSCapture&) = delete;
    DSCapture& operator=(const DSCapture&) = delete;

    // Set once, before the first Init; kept across ReleaseAll.
    void set_frame_sink(lirex::platform::FrameSink sink);
    // What the receiver of the frames has not taken yet (see
    // CaptureDevice::set_backlog); handed to the device at each run.
    void set_backlog(std::function<size_t()> backlog) { backlog_ = std::move(backlog); }
    // Told when a running stream ends by itself (the bridge was unplugged);
    // set once, before the first Init, like the frame sink.
    void set_stream_end_sink(lirex::platform::StreamEndSink sink) { end_sink_ = std::move(sink); }
    // Which node Init opens; set before the first Init.
    void set_binding(BridgeBinding binding) { binding_ = std::move(binding); }

    HRESULT Init();
    // Takes the first device of list whose display name contains the
    // bridge's ids (exact, case-sensitive) and removes it from the list.
    bool FindFX3DeviceMoniker(std::vector<lirex::platform::VideoDeviceInfo>& list,
                              lirex::platform::VideoDeviceInfo* device);
    HRESULT FindExtensionUnit();
    HRESULT QueryStreamFormats(std::vector<toflib_stream_format>& formats,
                               std::vector<lirex::platform::Guid>& subtypes);
    HRESULT SetStreamFormat(const toflib_stream_format& format,
                            const lirex::platform::Guid& subtype);
    HRESULT Run();
    HRESULT Stop();
    HRESULT get_CCI_Property(uint8_t id, uint8_t* value);
    HRESULT get_CCI_PropertySize(uint8_t id, uint32_t* size);
    HRESULT set_CCI_Property(uint8_t id, uint8_t value);
    void ReleaseAll();

    bool initialised() const { return initialised_; }
    bool extension_unit_found() const { return extension_unit_found_; }
    uint8_t extension_node() const { return extension_node_; }

    // The CCI property set: "KRELCCI" followed by nine zero bytes.
    static const lirex::platform::Guid kExtensionPropertySet;
    // What a display name must contain: "vid_04b4&pid_00c3".
    static std::string bridge_id_text();

private:
    HRESULT fail(const char* operation, int point, HRESULT hr);
    static toflib_stream_format record_of(const lirex::platform::CaptureFormat& format);

    bool initialised_ = false;
    bool extension_unit_found_ = false;
    uint8_t extension_node_ = 0;
    lirex::platform::CaptureBackend* backend_ = nullptr;
    BridgeBinding binding_;
    std::unique_ptr<lirex::platform::CaptureDevice> device_;
    bool running_ = false;
    SampleGrabberCallback callback_;
    std::function<size_t()> backlog_;
    lirex::platform::StreamEndSink end_sink_;
};

}  // namespace krel::toflib
