/*
 * Answers the platform's capture calls from plain public fields. Each device that
 * FakeCaptureBackend opens shares the backend's one FakeDeviceState, so a test can go on scripting
 * and inspecting after the component has taken the device. Fields ending in _rc, and open_error,
 * force results, 0 meaning success; others record what was asked. Usual order: script_bridge fills
 * the backend, ScopedCaptureBackend selects it, and the component's Init then opens a device.
 */
#pragma once

// A scripted capture backend for tests: devices, formats, topology and
// extension-unit controls as the test sets them; frames are delivered by
// the test (from any thread) through deliver(), which reaches the sink only
// while the stream runs.

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture_backend.h"

namespace lirex::test {

struct FakeDeviceState {
    // Guards sink, the formats and the streaming counters. The topology, control and check_capture
    // answers are read without it, so set those only while no other thread uses the device.
    std::mutex mutex;
    int check_capture_rc = 0;
    int list_rc = 0;
    std::vector<platform::CaptureFormat> formats;
    int set_format_rc = 0;
    // Includes formats refused through set_format_rc, but not those turned away with -EBUSY.
    std::vector<platform::CaptureFormat> set_calls;
    int start_rc = 0;
    int stop_rc = 0;
    int starts = 0;
    // Counts only stops that ended a running stream; the destructor's extra stop on an idle device
    // adds nothing.
    int stops = 0;
    int topology_rc = 0;
    std::vector<platform::TopologyNode> nodes;
    // Control values by selector. The size of the vector is the control's length.
    std::map<uint8_t, std::vector<uint8_t>> properties;
    int xu_rc = 0;  // forced result of every control request when non-zero
    std::vector<uint8_t> xu_units;  // unit id of every control request
    platform::FrameSink sink;  // set while streaming

    // The sink runs with the mutex held, so no frame is still being delivered once
    // stop_streaming() has returned. For the same reason a sink must not start, stop or query the
    // stream: the mutex is not recursive and would deadlock.
    bool deliver(const std::vector<uint8_t>& frame)
    {
        std::lock_guard lock(mutex);
        if (!sink) {
            return false;
        }
        sink(frame.data(), static_cast<int32_t>(frame.size()), platform::FrameStamp{});
        return true;
    }
    bool streaming()
    {
        std::lock_guard lock(mutex);
        return static_cast<bool>(sink);
    }
};

class FakeCaptureDevice final : public platform::CaptureDevice {
public:
    explicit FakeCaptureDevice(std::shared_ptr<FakeDeviceState> state) : state_(std::move(state)) {}
    // The state outlives the device, so without this stop deliver() could still call a sink whose
    // owner is gone. Because the state is shared, it also ends a stream started through another
    // device of the same backend.
    ~FakeCaptureDevice() override { stop_streaming(); }

    int check_capture() override { return state_->check_capture_rc; }
    int list_formats(std::vector<platform::CaptureFormat>& formats) override
    {
        std::lock_guard lock(state_->mutex);
        formats = state_->formats;
        return state_->list_rc;
    }
    int set_format(const platform::CaptureFormat& format) override
    {
        std::lock_guard lock(state_->mutex);
        if (state_->sink) {
            return -EBUSY;  // as V4L2 answers a format change while streaming
        }
        state_->set_calls.push_back(format);
        return state_->set_format_rc;
    }
    int start_streaming(platform::FrameSink sink) override
    {
        std::lock_guard lock(state_->mutex);
        // A forced failure leaves the sink unset and is not counted in starts.
        if (state_->start_rc != 0) {
            return state_->start_rc;
        }
        ++state_->starts;
        state_->sink = std::move(sink);
        return 0;
    }
    int stop_streaming() override
    {
        std::lock_guard lock(state_->mutex);
        if (state_->sink) {
            ++state_->stops;
        }
        // Cleared even when stop_rc reports a failure, so no frame arrives after a stop.
        state_->sink = nullptr;
        return state_->stop_rc;
    }
    int topology(std::vector<platform::TopologyNode>& nodes) override
    {
        nodes = state_->nodes;
        return state_->topology_rc;
    }
    int xu_get(uint8_t unit, uint8_t selector, uint8_t* data, uint16_t size) override
    {
        std::vector<uint8_t>* value = nullptr;
        if (const int rc = find(unit, selector, &value); rc != 0) {
            return rc;
        }
        // The size must match exactly: reading the two-byte control 2 with size 1 gives -ENOBUFS
        // and leaves data untouched.
        if (value->size() != size) {
            return -ENOBUFS;
        }
        std::copy(value->begin(), value->end(), data);
        return 0;
    }
    int xu_set(uint8_t unit, uint8_t selector, const uint8_t* data, uint16_t size) override
    {
        std::vector<uint8_t>* value = nullptr;
        if (const int rc = find(unit, selector, &value); rc != 0) {
            return rc;
        }
        // Takes the size of the request, so a write of another size changes the control's length
        // from then on.
        value->assign(data, data + size);
        return 0;
    }
    int xu_length(uint8_t unit, uint8_t selector, uint16_t* length) override
    {
        std::vector<uint8_t>* value = nullptr;
        if (const int rc = find(unit, selector, &value); rc != 0) {
            return rc;
        }
        *length = static_cast<uint16_t>(value->size());
        return 0;
    }

private:
    // Common start of the control requests. The unit is recorded first, so failed requests are
    // counted too; then a forced result wins over the lookup, and an unknown selector gives
    // -ENOENT. On success value points into the map, so callers change the stored bytes directly.
    int find(uint8_t unit, uint8_t selector, std::vector<uint8_t>** value)
    {
        state_->xu_units.push_back(unit);
        if (state_->xu_rc != 0) {
            return state_->xu_rc;
        }
        auto it = state_->properties.find(selector);
        if (it == state_->properties.end()) {
            return -ENOENT;
        }
        *value = &it->second;
        return 0;
    }

    std::shared_ptr<FakeDeviceState> state_;
};

class FakeCaptureBackend final : public platform::CaptureBackend {
public:
    std::vector<platform::VideoDeviceInfo> devices;
    int list_rc = 0;
    int open_error = 0;
    std::vector<std::string> opened;
    std::shared_ptr<FakeDeviceState> state = std::make_shared<FakeDeviceState>();

    int list_devices(std::vector<platform::VideoDeviceInfo>& out) override
    {
        out = devices;
        return list_rc;
    }
    std::unique_ptr<platform::CaptureDevice> open(const platform::VideoDeviceInfo& device,
                                                  int* error) override
    {
        // Noted before the forced error, so failed attempts appear in the list as well.
        opened.push_back(device.path);
        if (open_error != 0) {
            *error = open_error;
            return nullptr;
        }
        *error = 0;
        return std::make_unique<FakeCaptureDevice>(state);
    }
};

// Selects a backend for its lifetime, then the real one again.
class ScopedCaptureBackend {
public:
    // Only a pointer is passed on, so the backend must outlive this object.
    explicit ScopedCaptureBackend(platform::CaptureBackend& backend)
    {
        platform::select_capture_backend(&backend);
    }
    ~ScopedCaptureBackend() { platform::select_capture_backend(nullptr); }
    // A copy's destructor would deselect the backend while the original still counts on it.
    ScopedCaptureBackend(const ScopedCaptureBackend&) = delete;
    ScopedCaptureBackend& operator=(const ScopedCaptureBackend&) = delete;
};

// Intervals are in units of 100 ns: 333333 is 33.3 ms, about 30 frames a second. The default
// fourcc is YUYV, stored with its first letter in the lowest byte.
inline platform::CaptureFormat plain_format(uint32_t w, uint32_t h, uint32_t bits,
                                            uint64_t interval_100ns, uint32_t fourcc = 0x56595559)
{
    platform::CaptureFormat f;
    f.subtype = platform::fourcc_subtype(fourcc);
    f.width = w;
    f.height = h;
    f.bits_per_pixel = bits;
    f.interval_100ns = interval_100ns;
    return f;
}

inline const platform::Guid kCciPropertySet = {'K', 'R', 'E', 'L', 'C', 'C', 'I', 0,
                                               0,   0,   0,   0,   0,   0,   0,   0};

// A backend with one bridge device: input terminal, extension unit 5 with
// the CCI GUID, one 640 x 480 x 16 format at 30 frames a second.
inline void script_bridge(FakeCaptureBackend& backend)
{
    backend.devices = {{"vid_04b4&pid_00c3 /dev/video7", "/dev/video7"}};
    backend.state->nodes = {{1, 0x02, {}}, {5, platform::kExtensionUnitSubtype, kCciPropertySet}};
    backend.state->formats = {plain_format(640, 480, 16, 333333)};
    // One control of one byte and one of two, so that a read with the wrong size can be tested.
    backend.state->properties = {{1, {0x11}}, {2, {0x22, 0x33}}};
}

}  // namespace lirex::test
