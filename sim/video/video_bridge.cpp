/*
 * Simulates each module's video bridge as a capture device with a format list, extension-unit
 * properties and a paced frame stream. A BridgeState per module holds what outlives a single open
 * device, and the free functions at the end change it. The backend lists and opens devices; each
 * BridgeDevice reads that shared state and runs one thread while streaming. At every frame
 * interval the thread takes a pushed frame or, failing that, one from its SceneCache, and hands it
 * to the sink with a sequence number. Most settings can thus change during a stream, but the
 * format is fixed at its start.
 */
#include "sim/video/video_bridge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lirex/lirex.h"
#include "sim/control/faults.h"
#include "sim/control/virtual_module.h"
#include "sim/tof_settings.h"
#include "sim/video/video_scene.h"

namespace lirex::sim {
namespace {

using platform::CaptureFormat;
using platform::FrameSink;
using platform::Guid;
using platform::TopologyNode;
using platform::VideoDeviceInfo;

constexpr uint16_t kBridgeProduct = 0x00C3;
constexpr uint32_t kFourccYuyv = 'Y' | 'U' << 8 | 'Y' << 16 | 'V' << 24;
constexpr const char* kNodePrefix = "virtual:video";
// The extension unit's GUID: "KRELCCI" and nine zero bytes.
constexpr Guid kCciGuid = {'K', 'R', 'E', 'L', 'C', 'C', 'I', 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The last field is the frame time in microseconds: 33333 is about 30 frames a second, 50000 is
// 20.
const std::vector<toflib_stream_format>& default_formats()
{
    // Derived pulses (width x bits / 8 / 4) of 480 and 720.
    static const std::vector<toflib_stream_format> formats = {
        {960, 180, 16, 33333},
        {1440, 360, 16, 50000},
    };
    return formats;
}

// The size of each value doubles as the control's fixed length, which xu_length reports and find
// enforces; the wide selector has two bytes.
std::map<uint8_t, std::vector<uint8_t>> default_properties()
{
    return {{1, {0x00}}, {2, {0x10}}, {3, {0x20}}, {4, {0x30}}, {kBridgeWideSelector, {0x00, 0x00}}};
}

uint64_t frame_bytes_of(const toflib_stream_format& f)
{
    // Widening the first factor makes the whole product 64-bit, so the size check on
    // caller-supplied formats sees the real value and not a wrapped one.
    return static_cast<uint64_t>(f.FrameWidth) * f.FrameHeight * f.PixelBitCount / 8;
}

using FrameBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Process-wide bridge state; devices opened from the backend read it.
class BridgeState {
public:
    // Returns a copy, so callers can walk the list without the lock while another thread replaces
    // it.
    std::vector<toflib_stream_format> formats()
    {
        std::lock_guard lock(mutex_);
        return formats_;
    }

    void set_formats(std::vector<toflib_stream_format> formats)
    {
        std::lock_guard lock(mutex_);
        formats_ = std::move(formats);
    }

    // Null drops both the queue and the repeated frame, which brings the scene back. A full queue
    // refuses the new frame and keeps the old ones.
    int32_t push(const void* data, size_t size)
    {
        std::lock_guard lock(mutex_);
        if (data == nullptr) {
            pushed_.clear();
            repeat_.reset();
            return 0;
        }
        if (pushed_.size() >= kMaxPushedFrames) {
            return LIREX_RC_FAILURE;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Copies the caller's bytes, so its buffer is free again on return.
        pushed_.push_back(std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size));
        return 0;
    }

    // The next frame to deliver: a pushed one in order, then the last pushed
    // again, or none for the scene.
    FrameBytes next_pushed()
    {
        // After pushing A and B, the calls yield A, B, B, B and so on. The shared pointer keeps a
        // frame alive for the stream even if push clears the queue meanwhile.
        std::lock_guard lock(mutex_);
        if (!pushed_.empty()) {
            repeat_ = std::move(pushed_.front());
            pushed_.pop_front();
        }
        return repeat_;
    }

    // Adds up until a stream takes it, so a count given while no stream runs is applied to the
    // first frame of the next one.
    void skip_sequence(uint32_t count) { skipped_.fetch_add(count, std::memory_order_relaxed); }
    // Reads and zeroes in one step, so a count added at the same moment is not lost.
    uint64_t take_skipped() { return skipped_.exchange(0, std::memory_order_relaxed); }

    // Takes no lock itself: the caller holds property_mutex() for the call and for as long as it
    // uses the pointer, since reset() replaces the map.
    int property(uint8_t selector, std::vector<uint8_t>** value)
    {
        auto it = properties_.find(selector);
        if (it == properties_.end()) {
            return -ENOENT;
        }
        *value = &it->second;
        return 0;
    }

    // This is the lock behind the other methods too, so calling formats() or push() while holding
    // it would deadlock.
    std::mutex& property_mutex() { return mutex_; }

    void set_scene_motion(bool live, uint32_t seed)
    {
        std::lock_guard lock(mutex_);
        live_ = live;
        seed_ = seed;
    }
    // Reads both values under one lock, so a new seed is not paired with an old live flag.
    std::pair<bool, uint32_t> scene_motion()
    {
        std::lock_guard lock(mutex_);
        return {live_, seed_};
    }

    // Does not stop a running stream: it keeps its format and goes on with the scene.
    void reset()
    {
        std::lock_guard lock(mutex_);
        formats_ = default_formats();
        pushed_.clear();
        repeat_.reset();
        properties_ = default_properties();
        skipped_.store(0, std::memory_order_relaxed);
        live_ = false;
        seed_ = 0;
    }

private:
    std::mutex mutex_;
    std::vector<toflib_stream_format> formats_ = default_formats();
    std::deque<FrameBytes> pushed_;
    FrameBytes repeat_;
    std::atomic<uint64_t> skipped_{0};
    std::map<uint8_t, std::vector<uint8_t>> properties_ = default_properties();
    bool live_ = false;
    uint32_t seed_ = 0;
};

// One a module, by the module's index.
BridgeState& bridge(const VirtualModule& module)
{
    // Module numbers start at 1, so module 1 uses states[0]. The states live as long as the
    // process, which lets devices hold plain references to them.
    static std::array<BridgeState, kMaxModules> states;
    return states[module.number() - 1];
}

// Counts from 0 where modules count from 1: module 1 is "virtual:video0".
std::string node_path_of(const VirtualModule& module) { return kNodePrefix + std::to_string(module.number() - 1); }

std::string display_name_of(const VirtualModule& module)
{
    // The prefix takes 18 characters and the terminator, so it fits with room to spare.
    char ids[32];
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x ", static_cast<unsigned>(KREL_USB_VID),
                  static_cast<unsigned>(kBridgeProduct));
    return ids + node_path_of(module);
}

CaptureFormat capture_format_of(const toflib_stream_format& f)
{
    CaptureFormat format;
    format.plain_video = true;
    format.subtype = platform::fourcc_subtype(kFourccYuyv);
    format.width = f.FrameWidth;
    format.height = f.FrameHeight;
    format.bits_per_pixel = f.PixelBitCount;
    // Microseconds to units of 100 ns: 33333 becomes 333330. set_format compares this value
    // exactly, so offered and requested formats must both come from this conversion.
    format.interval_100ns = static_cast<uint64_t>(f.AvgTimePerFrame) * 10;
    return format;
}

// The rendered scene for the module's settings in the layout of the
// streaming format. A still scene is rebuilt only when either changes; a
// live one is drawn for every frame by a renderer kept for the layout.
class SceneCache {
public:
    // Has no lock, because each stream thread creates its own.
    explicit SceneCache(VirtualModule& module) : module_(module) {}

    // Reads the module's settings anew for every frame, so a change shows in the next frame
    // without restarting the stream.
    FrameBytes frame(const toflib_stream_format& format, size_t bytes, uint64_t number)
    {
        const TofSettings settings = settings_for_format(module_.tof(), format);
        const InterleaveBy interleave = interleave_by_register(
            module_.with_settings([](const ModuleSettings& module) { return spi_register(module, 4, 27); }));
        SceneSetup setup = scene_setup_of_module(module_.number());
        std::tie(setup.live, setup.seed) = bridge(module_).scene_motion();
        if (setup.live) {
            // Forgets the still picture, so going back to a still scene draws a new one.
            frame_.reset();
            // Keeps the renderer from frame to frame and builds a new one only when it reports
            // that it no longer fits the settings, size or interleave.
            if (!renderer_ || !renderer_->draws(settings, bytes, interleave)) {
                renderer_.emplace(settings, bytes, interleave);
            }
            return std::make_shared<const std::vector<uint8_t>>(renderer_->render(setup, number));
        }
        renderer_.reset();
        // An unchanged still scene returns the same buffer again, without rendering or copying.
        if (!frame_ || bytes != bytes_ || !same(settings, settings_) || interleave != interleave_) {
            frame_ = std::make_shared<const std::vector<uint8_t>>(render_scene(settings, bytes, interleave, setup));
            bytes_ = bytes;
            settings_ = settings;
            interleave_ = interleave;
        }
        return frame_;
    }

private:
    // A setting missing from this comparison does not trigger a redraw of the still scene, so a
    // new one that affects the picture has to be added here.
    static bool same(const TofSettings& a, const TofSettings& b)
    {
        return a.dataFormat == b.dataFormat && a.pulsing.mode == b.pulsing.mode &&
               a.pulsing.pulsesPerLine == b.pulsing.pulsesPerLine &&
               a.pulsing.interleave == b.pulsing.interleave &&
               a.pulsing.pulsingParam == b.pulsing.pulsingParam;
    }

    VirtualModule& module_;
    std::optional<SceneRenderer> renderer_;  // the live scene's
    FrameBytes frame_;
    size_t bytes_ = 0;
    TofSettings settings_;
    InterleaveBy interleave_ = InterleaveBy::Host;
};

// One opened bridge. The selected format and the stream belong to this object, while properties
// and pushed frames are shared with other devices of the same module.
class BridgeDevice final : public platform::CaptureDevice {
public:
    explicit BridgeDevice(VirtualModule& module) : module_(module), state_(bridge(module)) {}
    // Destroying a std::thread that is still joinable would terminate the process.
    ~BridgeDevice() override { stop_streaming(); }

    int check_capture() override { return 0; }

    int list_formats(std::vector<CaptureFormat>& formats) override
    {
        formats.clear();
        for (const toflib_stream_format& f : state_.formats()) {
            formats.push_back(capture_format_of(f));
        }
        return 0;
    }

    // Accepts only a format from the current list, matched on size, depth, interval and subtype,
    // and remembers the list's own entry.
    int set_format(const CaptureFormat& format) override
    {
        if (streaming()) {
            return -EBUSY;
        }
        for (const toflib_stream_format& f : state_.formats()) {
            const CaptureFormat offered = capture_format_of(f);
            if (offered.width == format.width && offered.height == format.height &&
                offered.bits_per_pixel == format.bits_per_pixel &&
                offered.interval_100ns == format.interval_100ns &&
                offered.subtype == format.subtype) {
                selected_ = f;
                return 0;
            }
        }
        return -EINVAL;
    }

    int start_streaming(FrameSink sink) override
    {
        if (streaming()) {
            return -EBUSY;
        }
        if (!selected_) {
            // Without an earlier set_format the first offered format is used; an empty list cannot
            // stream.
            const auto formats = state_.formats();
            if (formats.empty()) {
                return -EINVAL;
            }
            selected_ = formats.front();
        }
        {
            std::lock_guard lock(mutex_);
            // Clears the request left by the last stop, or the new thread would end at its first
            // wait.
            stop_requested_ = false;
        }
        try {
            // The thread owns copies of the sink and the format, so later changes to the device do
            // not reach it.
            thread_ = std::thread([this, sink = std::move(sink), format = *selected_] {
                stream(sink, format);
            });
        } catch (...) {
            return -EAGAIN;
        }
        return 0;
    }

    // Returns only when the thread has ended, so the sink is not called afterwards. It must not be
    // called from the sink, because a thread cannot join itself.
    int stop_streaming() override
    {
        if (!thread_.joinable()) {
            return 0;
        }
        {
            // Setting the flag under the lock closes the gap between the thread's check and its
            // sleep; otherwise the wake-up could be missed and the stop would last until the next
            // frame is due.
            std::lock_guard lock(mutex_);
            stop_requested_ = true;
        }
        stop_.notify_all();
        thread_.join();
        return 0;
    }

    // The stream thread reads this without a lock, so it has to be set before start_streaming.
    void set_end_sink(platform::StreamEndSink sink) override { end_sink_ = std::move(sink); }

    int topology(std::vector<TopologyNode>& nodes) override
    {
        nodes = {
            {1, 0x02, {}},        // camera input terminal
            {2, 0x05, {}},        // processing unit
            {kBridgeExtensionUnitId, platform::kExtensionUnitSubtype, kCciGuid},
            {4, 0x03, {}},        // streaming output terminal
        };
        return 0;
    }

    int xu_get(uint8_t unit, uint8_t selector, uint8_t* data, uint16_t size) override
    {
        std::lock_guard lock(state_.property_mutex());
        std::vector<uint8_t>* value = nullptr;
        // On success the stored value has exactly the requested size, so the copy below cannot run
        // past the caller's buffer.
        if (const int rc = find(unit, selector, size, &value); rc < 0) {
            return rc;
        }
        std::copy(value->begin(), value->end(), data);
        return 0;
    }

    int xu_set(uint8_t unit, uint8_t selector, const uint8_t* data, uint16_t size) override
    {
        std::lock_guard lock(state_.property_mutex());
        std::vector<uint8_t>* value = nullptr;
        if (const int rc = find(unit, selector, size, &value); rc < 0) {
            return rc;
        }
        // Overwrites in place, so a control's length stays what the defaults made it.
        std::copy(data, data + size, value->begin());
        return 0;
    }

    // Lets a caller learn the exact size that xu_get and xu_set insist on.
    int xu_length(uint8_t unit, uint8_t selector, uint16_t* length) override
    {
        std::lock_guard lock(state_.property_mutex());
        std::vector<uint8_t>* value = nullptr;
        if (unit != kBridgeExtensionUnitId) {
            return -ENOENT;
        }
        if (const int rc = state_.property(selector, &value); rc < 0) {
            return rc;
        }
        *length = static_cast<uint16_t>(value->size());
        return 0;
    }

private:
    // Stays true after a stream has ended by itself, until stop_streaming joins the thread; a
    // restart needs that call first.
    bool streaming() const { return thread_.joinable(); }

    // Called with the property lock held; a size other than the control's
    // length is refused as the uvcvideo driver refuses it.
    int find(uint8_t unit, uint8_t selector, uint16_t size, std::vector<uint8_t>** value)
    {
        if (unit != kBridgeExtensionUnitId) {
            return -ENOENT;
        }
        if (const int rc = state_.property(selector, value); rc < 0) {
            return rc;
        }
        // One byte for the two-byte wide control, for instance, gives -ENOBUFS, while an unknown
        // unit or selector gives -ENOENT.
        return (*value)->size() == size ? 0 : -ENOBUFS;
    }

    // Runs on the stream's thread until a stop request or the loss of the bridge.
    void stream(const FrameSink& sink, toflib_stream_format format)
    {
        using clock = std::chrono::steady_clock;
        const auto interval = std::chrono::microseconds(format.AvgTimePerFrame);
        const auto bytes = static_cast<size_t>(frame_bytes_of(format));
        SceneCache scene(module_);
        uint64_t sequence = 0;
        uint64_t rendered = 0;
        // The first frame is due one interval after the start, not at once.
        auto deadline = clock::now() + interval;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // True only for a stop request; reaching the deadline returns false and lets the
                // frame go out. A request that is already set ends the stream even when the
                // deadline has passed.
                if (stop_.wait_until(lock, deadline, [this] { return stop_requested_; })) {
                    return;
                }
            }
            // The bridge taken away during a stream is an unplug: the
            // stream ends by itself, as a V4L2 node's does.
            if (module_.faults().video_bridge_absent()) {
                if (end_sink_) {
                    // Runs on this same thread, just before it ends, so the end sink cannot join
                    // it either.
                    end_sink_(-ENODEV);
                }
                return;
            }
            FrameBytes frame = state_.next_pushed();
            if (!frame) {
                // The live scene moves with the frames the bridge renders,
                // whatever the host missed.
                frame = scene.frame(format, bytes, rendered++);
            }
            // Numbered from 0 at every stream start, as a V4L2 device does;
            // skipped numbers stand for frames lost before the host.
            sequence += state_.take_skipped();
            // No lock is held here, so the sink may block or take its own locks. After frame 4, a
            // skip of 3 makes the next number 8.
            sink(frame->data(), static_cast<int32_t>(frame->size()),
                 platform::stamp_of(sequence++, platform::monotonic_now_ns()));
            // Counts on from the last deadline and not from the current time, so the time spent in
            // the sink does not add up as drift.
            deadline += interval;
            // A sink that fell behind by more than a frame does not get a
            // burst of catch-up frames.
            if (const auto now = clock::now(); deadline < now - interval) {
                // With 33 ms frames and a sink that blocks for 100 ms, the deadline is 67 ms
                // behind; it moves to now, so one frame follows at once and the normal pace
                // resumes.
                deadline = now;
            }
        }
    }

    VirtualModule& module_;
    BridgeState& state_;
    // Empty until a format is set or a stream starts; kept across stops.
    std::optional<toflib_stream_format> selected_;
    platform::StreamEndSink end_sink_;
    std::thread thread_;
    // Guards only stop_requested_; the shared state has its own lock.
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stop_requested_ = false;
};

class BridgeBackend final : public platform::CaptureBackend {
public:
    int list_devices(std::vector<VideoDeviceInfo>& devices) override
    {
        devices.clear();
        const uint32_t modules = installed_modules();
        // A module without its bridge is left out, but the others keep their paths: module 2 stays
        // "virtual:video1".
        for (uint32_t i = 0; i < modules; ++i) {
            const VirtualModule& module = module_at(i);
            if (!module.faults().video_bridge_absent()) {
                devices.push_back({display_name_of(module), node_path_of(module), module.serial(),
                                   module.usb_port_path()});
            }
        }
        return 0;
    }

    // Matches on the path alone. The bridge's presence is checked again on opening, since it can
    // vanish after the listing.
    std::unique_ptr<platform::CaptureDevice> open(const VideoDeviceInfo& device,
                                                  int* error) override
    {
        const uint32_t modules = installed_modules();
        for (uint32_t i = 0; i < modules; ++i) {
            VirtualModule& module = module_at(i);
            if (device.path == node_path_of(module)) {
                return open_video_bridge(module, error);
            }
        }
        *error = -ENODEV;
        return nullptr;
    }
};

}  // namespace

platform::CaptureBackend& video_bridge_backend()
{
    static BridgeBackend backend;
    return backend;
}

// Writes *error on both paths, so the pointer must be valid. The device keeps a reference to the
// module, which has to outlive it.
std::unique_ptr<platform::CaptureDevice> open_video_bridge(VirtualModule& module, int* error)
{
    if (module.faults().video_bridge_absent()) {
        *error = -ENODEV;
        return nullptr;
    }
    *error = 0;
    return std::make_unique<BridgeDevice>(module);
}

void reset_video_bridge(VirtualModule& module) { bridge(module).reset(); }
void reset_video_bridge() { reset_video_bridge(virtual_module()); }

int32_t set_video_bridge_formats(VirtualModule& module, const toflib_stream_format* formats, size_t count)
{
    // An empty list is allowed, with or without a pointer; start_streaming then fails with -EINVAL
    // unless a format was selected earlier.
    if (count > 255 || (formats == nullptr && count != 0)) {
        return LIREX_RC_INVALID_ARG;
    }
    std::vector<toflib_stream_format> list(formats, formats + count);
    // The whole copy is checked before it is installed, so one bad entry leaves the previous list
    // in place. A zero frame time is refused because the stream paces itself by it.
    for (const toflib_stream_format& f : list) {
        if (f.FrameWidth == 0 || f.FrameHeight == 0 || f.PixelBitCount == 0 ||
            f.AvgTimePerFrame == 0 || frame_bytes_of(f) > kMaxBridgeFrameBytes) {
            return LIREX_RC_INVALID_ARG;
        }
    }
    bridge(module).set_formats(std::move(list));
    return 0;
}

// Null with size 0 clears the pushed frames; null with a size, or data without one, is an error.
int32_t push_video_bridge_frame(VirtualModule& module, const void* data, size_t size)
{
    if (data == nullptr && size == 0) {
        return bridge(module).push(nullptr, 0);
    }
    if (data == nullptr || size == 0 || size > kMaxBridgeFrameBytes) {
        return LIREX_RC_INVALID_ARG;
    }
    // The size is not compared with the streaming format; the frame goes out at its own length.
    return bridge(module).push(data, size);
}

void skip_video_bridge_sequence(VirtualModule& module, uint32_t count) { bridge(module).skip_sequence(count); }

// Takes effect with the next scene frame, since a running stream asks for these values each time
// it draws.
void set_video_bridge_scene_motion(VirtualModule& module, bool live, uint32_t seed)
{
    bridge(module).set_scene_motion(live, seed);
}

}  // namespace lirex::sim
