/*
 * Opens the module's video bridge through the current capture backend and gives access to its
 * formats, its stream and its one-byte control properties. Init picks the device, opens it and
 * looks for the extension unit; the format, stream and property operations refuse to work until it
 * has succeeded. Frames pass from the device's thread through callback_ to the sink set
 * beforehand. A failure that goes through fail closes the device and clears the initialised flag,
 * so work has to begin with Init again.
 */
#include "toflib/DSCapture.h"
#include "base/log.h"

#include <cerrno>
#include <cstdio>

namespace krel::toflib {
namespace {

using lirex::platform::CaptureFormat;
using lirex::platform::Guid;
using lirex::platform::TopologyNode;
using lirex::platform::VideoDeviceInfo;

constexpr uint16_t kBridgeProductId = 0x00C3;

}  // namespace

const Guid DSCapture::kExtensionPropertySet = {'K', 'R', 'E', 'L', 'C', 'C', 'I', 0,
                                               0,   0,   0,   0,   0,   0,   0,   0};

std::string DSCapture::bridge_id_text()
{
    char text[32];
    // %04x pads to four lower-case digits, so 0x00C3 becomes 00c3; the case-sensitive search would
    // miss any other spelling.
    std::snprintf(text, sizeof text, "vid_%04x&pid_%04x", static_cast<unsigned>(KREL_USB_VID),
                  static_cast<unsigned>(kBridgeProductId));
    return text;
}

DSCapture::DSCapture() = default;

DSCapture::~DSCapture() { ReleaseAll(); }

void DSCapture::set_frame_sink(lirex::platform::FrameSink sink)
{
    callback_.set_sink(std::move(sink));
}

// The device is already closed when this returns, so a caller must return at once and not touch
// device_ again. The sinks, backlog and binding survive and serve the next Init.
HRESULT DSCapture::fail(const char* operation, int point, HRESULT hr)
{
    krel::log::print(krel::log::Level::Error, "<ERROR> %s() line == %d, Error code = 0x%.2x. \n", operation,
                     point, static_cast<unsigned>(hr));
    ReleaseAll();
    return hr;
}

HRESULT DSCapture::Init()
{
    constexpr const char* kName = "DSCapture::Init";
    // A graph built earlier is released first, so a second Init rebuilds
    // instead of leaking the open device.
    ReleaseAll();
    backend_ = &lirex::platform::current_capture_backend();

    std::vector<VideoDeviceInfo> devices;
    if (const int rc = backend_->list_devices(devices); rc < 0) {
        return fail(kName, 206, hresult_from_errno(rc));
    }
    if (devices.empty()) {
        return fail(kName, 206, VFW_E_NOT_FOUND);
    }
    VideoDeviceInfo bridge;
    if (!FindFX3DeviceMoniker(devices, &bridge)) {
        return fail(kName, 211, E_HANDLE);
    }
    devices.clear();

    int error = 0;
    device_ = backend_->open(bridge, &error);
    if (!device_) {
        // open can return no device without leaving a negative error; -ENODEV then takes its
        // place, so a zero is not converted as if it were the cause.
        return fail(kName, 223, hresult_from_errno(error < 0 ? error : -ENODEV));
    }
    if (const int rc = device_->check_capture(); rc < 0) {
        return fail(kName, 245, hresult_from_errno(rc));
    }
    device_->set_end_sink(end_sink_);

    const HRESULT hr = FindExtensionUnit();
    // E_NOTIMPL means that no matching extension unit was found. The bridge can still stream
    // without one, so Init goes on.
    if (hr != S_OK && hr != E_NOTIMPL) {
        return hr;  // FindExtensionUnit has printed and released
    }
    initialised_ = true;
    return S_OK;
}

bool DSCapture::FindFX3DeviceMoniker(std::vector<VideoDeviceInfo>& list, VideoDeviceInfo* device)
{
    const int found = find_bridge(list, bridge_id_text(), binding_);
    if (found < 0) {
        return false;
    }
    const auto it = list.begin() + found;
    // The name is printed before the entry is moved from, and the entry is erased last because
    // that invalidates the iterator.
    krel::log::print(krel::log::Level::Info, "%s() : <INFO> Found CX3 Device at:\n%s\n",
                     "DSCapture::FindFX3DeviceMoniker", it->display_name.c_str());
    *device = std::move(*it);
    list.erase(it);
    return true;
}

HRESULT DSCapture::FindExtensionUnit()
{
    constexpr const char* kName = "DSCapture::FindExtensionUnit";
    std::vector<TopologyNode> nodes;
    if (const int rc = device_->topology(nodes); rc < 0) {
        return fail(kName, 475, hresult_from_errno(rc));
    }
    if (nodes.empty()) {
        return fail(kName, 478, E_UNEXPECTED);
    }
    for (const TopologyNode& node : nodes) {
        if (node.subtype == lirex::platform::kExtensionUnitSubtype &&
            node.extension_code == kExtensionPropertySet) {
            extension_node_ = node.id;
            krel::log::print(
                krel::log::Level::Info, "<INFO> %s() Extension Unit %lX found on node %d\n", kName,
                static_cast<unsigned long>(lirex::platform::guid_first_field(node.extension_code)),
                static_cast<int>(node.id));
            extension_unit_found_ = true;
            return S_OK;
        }
    }
    return E_NOTIMPL;
}

toflib_stream_format DSCapture::record_of(const CaptureFormat& format)
{
    toflib_stream_format record{};
    record.FrameWidth = format.width;
    record.FrameHeight = format.height;
    record.PixelBitCount = format.bits_per_pixel;
    // The interval goes from units of 100 ns to whole microseconds, rounding down: 333333 becomes
    // 33333, about 30 frames per second.
    record.AvgTimePerFrame = static_cast<uint32_t>(format.interval_100ns) / 10;
    return record;
}

HRESULT DSCapture::QueryStreamFormats(std::vector<toflib_stream_format>& formats,
                                      std::vector<Guid>& subtypes)
{
    constexpr const char* kName = "DSCapture::QueryStreamFormats";
    if (!initialised_) {
        return fail(kName, 330, HRESULT_INVALID_STATE);
    }
    formats.clear();
    subtypes.clear();
    std::vector<CaptureFormat> offered;
    if (const int rc = device_->list_formats(offered); rc < 0) {
        return fail(kName, 353, hresult_from_errno(rc));
    }
    // Both lists grow together, so entry n of subtypes belongs to entry n of formats; Fx3Io reads
    // them with one index. Formats that are not plain video are left out of both.
    for (const CaptureFormat& format : offered) {
        if (format.plain_video) {
            formats.push_back(record_of(format));
            subtypes.push_back(format.subtype);
        }
    }
    return S_OK;
}

HRESULT DSCapture::SetStreamFormat(const toflib_stream_format& format, const Guid& subtype)
{
    constexpr const char* kName = "DSCapture::SetStreamFormat";
    if (!initialised_) {
        return fail(kName, 388, HRESULT_INVALID_STATE);
    }
    // A record lacks the subtype and the exact interval, so the device is asked again and the full
    // CaptureFormat is found by comparison. Intervals of 333333 and 333330 both become 33333; if
    // all else agrees, the first one offered wins.
    std::vector<CaptureFormat> offered;
    if (const int rc = device_->list_formats(offered); rc < 0) {
        return fail(kName, 403, hresult_from_errno(rc));
    }
    for (const CaptureFormat& candidate : offered) {
        const toflib_stream_format record = record_of(candidate);
        if (candidate.plain_video && candidate.subtype == subtype &&
            record.AvgTimePerFrame == format.AvgTimePerFrame &&
            record.FrameHeight == format.FrameHeight && record.FrameWidth == format.FrameWidth &&
            record.PixelBitCount == format.PixelBitCount) {
            // Neither a refused format nor a missing match goes through fail, so the device stays
            // open and another format can be tried.
            return device_->set_format(candidate) == 0 ? S_OK : E_FAIL;
        }
    }
    return E_FAIL;
}

HRESULT DSCapture::Run()
{
    if (!initialised_) {
        return fail("DSCapture::Run", 440, HRESULT_INVALID_STATE);
    }
    if (running_) {
        return S_OK;
    }
    device_->set_backlog(backlog_);
    const int rc = device_->start_streaming(
        [this](const uint8_t* data, int32_t length, const lirex::platform::FrameStamp& stamp) {
            // Nanoseconds become seconds here: 1500000000 gives 1.5. The lambda holds this, so the
            // stream must end before the object does; the destructor's ReleaseAll sees to that.
            callback_.BufferCB(static_cast<double>(stamp.monotonic_ns) * 1e-9, data, length, stamp);
        });
    // A failed start leaves the device open and running_ false, so Run can be tried again without
    // a new Init.
    running_ = rc == 0;
    return hresult_from_errno(rc);
}

HRESULT DSCapture::Stop()
{
    if (!initialised_) {
        return HRESULT_INVALID_STATE;
    }
    // Cleared whatever stop_streaming returns; otherwise the next Run would return early and start
    // nothing.
    running_ = false;
    return hresult_from_errno(device_->stop_streaming());
}

HRESULT DSCapture::get_CCI_Property(uint8_t id, uint8_t* value)
{
    constexpr const char* kName = "DSCapture::get_CCI_Property";
    if (!initialised_ || !extension_unit_found_) {
        return fail(kName, 551, E_NOTIMPL);
    }
    // A null pointer is only reported: unlike the other failures here, it leaves the device open.
    if (value == nullptr) {
        return E_POINTER;
    }
    const int rc = device_->xu_get(extension_node_, id, value, 1);
    // -ENOBUFS is negative too, so it has to be tested before the general error below to get its
    // own point.
    if (rc == -ENOBUFS) {
        // The control is not one byte long: the driver returned no byte.
        return fail(kName, 575, E_FAIL);
    }
    if (rc < 0) {
        return fail(kName, 572, hresult_from_errno(rc));
    }
    return S_OK;
}

HRESULT DSCapture::get_CCI_PropertySize(uint8_t id, uint32_t* size)
{
    constexpr const char* kName = "DSCapture::get_CCI_PropertySize";
    if (!initialised_ || !extension_unit_found_) {
        return fail(kName, 586, E_NOTIMPL);
    }
    if (size == nullptr) {
        return E_POINTER;
    }
    // The length request reports the control's byte count and no data: the
    // "more data" answer of a size query, which counts as success.
    uint16_t length = 0;
    if (const int rc = device_->xu_length(extension_node_, id, &length); rc < 0) {
        return fail(kName, 612, hresult_from_errno(rc));
    }
    *size = length;
    return S_OK;
}

HRESULT DSCapture::set_CCI_Property(uint8_t id, uint8_t value)
{
    constexpr const char* kName = "DSCapture::set_CCI_Property";
    if (!initialised_ || !extension_unit_found_) {
        // The refusal releases the device as well, so a property call on a bridge without the
        // extension unit also ends its stream.
        return fail(kName, 523, E_NOTIMPL);
    }
    if (const int rc = device_->xu_set(extension_node_, id, &value, 1); rc < 0) {
        return fail(kName, 543, hresult_from_errno(rc));
    }
    return S_OK;
}

void DSCapture::ReleaseAll()
{
    // Closing the device stops and joins its capture thread: no frame
    // reaches the sink after this.
    if (device_) {
        device_->stop_streaming();
    }
    device_.reset();
    // The backend is borrowed, not owned, so the pointer is just dropped. With the flags cleared
    // too, this can run again with no device open, as it does at the start of each Init.
    backend_ = nullptr;
    running_ = false;
    initialised_ = false;
}

}  // namespace krel::toflib
