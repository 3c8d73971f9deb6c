/*
 * Simulates a video bridge as a capture backend. One BridgeState per process holds the formats,
 * pushed frames, skipped sequence numbers and extension-unit properties, and the functions at the
 * end of the file change it. Each opened BridgeDevice keeps its own selected format and runs its
 * own thread, which paces frames by the format's interval. A frame comes from the pushed ones or,
 * if there are none, from the scene rendered for the current settings.
 */
#include "sim/video/video_bridge.h"

#include "sim/control/virtual_module.h"

#include <algorithm>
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
#include <vector>

#include "lirex/lirex.h"
#include "sim/control/faults.h"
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
constexpr const char* kNodePath = "virtual:video0";
// The extension unit's GUID: "KRELCCI" and nine zero bytes.
constexpr Guid kCciGuid = {'K', 'R', 'E', 'L', 'C', 'C', 'I', 0, 0, 0, 0, 0, 0, 0, 0, 0};

const std::vector<toflib_stream_format>& default_formats()
{
    // Derived pulses (width x bits / 8 / 4) of 480 and 720.
    static const std::vector<toflib_stream_format> formats = {
        {960, 180, 16, 33333},
        {1440, 360, 16, 50000},
    };
    return formats;
}

std::map<uint8_t, std::vector<uint8_t>> default_properties()
{
    // These defaults also fix each property's length: xu_set overwrites bytes in place and refuses
    // any other size.
    return {{1, {0x00}}, {2, {0x10}}, {3, {0x20}}, {4, {0x30}}, {kBridgeWideSelector, {0x00, 0x00}}};
}

uint64_t frame_bytes_of(const toflib_stream_format& f)
{
    // Widened before multiplying, so large dimensions do not wrap at 32 bits before the size limit
    // is checked.
    return static_cast<uint64_t>(f.FrameWidth) * f.FrameHeight * f.PixelBitCount / 8;
}

using FrameBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Process-wide bridge state; devices opened from the backend read it.
class BridgeState {
public:
    // Returns a copy, so callers can loop over it without the lock while set_formats replaces the
    // list.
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

    int32_t push(const void* data, size_t size)
    {
        std::lock_guard lock(mutex_);
        // Null drops the queue and the repeated frame together, which sends the stream back to the
        // rendered scene.
        if (data == nullptr) {
            pushed_.clear();
            repeat_.reset();
            return 0;
        }
        if (pushed_.size() >= kMaxPushedFrames) {
            return LIREX_RC_FAILURE;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The bytes are copied, so the caller's buffer may go away after the call.
        pushed_.push_back(std::make_shared<const std::vector<uint8_t>>(bytes, bytes + size));
        return 0;
    }

    // The next frame to deliver: a pushed one in order, then the last pushed
    // again, or none for the scene.
    FrameBytes next_pushed()
    {
        std::lock_guard lock(mutex_);
        if (!pushed_.empty()) {
            // After pushing A and B, the stream delivers A, B, B, B and so on. Shared ownership
            // keeps a frame alive for the thread delivering it even if push(nullptr) or reset
            // drops it meanwhile.
            repeat_ = std::move(pushed_.front());
            pushed_.pop_front();
        }
        return repeat_;
    }

    void skip_sequence(uint32_t count) { skipped_.fetch_add(count, std::memory_order_relaxed); }
    // The exchange reads and clears in one step, so a count added at the same moment is used
    // either now or next time, but not lost or counted twice.
    uint64_t take_skipped() { return skipped_.exchange(0, std::memory_order_relaxed); }

    // Takes no lock itself: the caller holds property_mutex() for the call and for as long as it
    // uses the returned pointer, since reset replaces the map.
    int property(uint8_t selector, std::vector<uint8_t>** value)
    {
        auto it = properties_.find(selector);
        if (it == properties_.end()) {
            return -ENOENT;
        }
        *value = &it->second;
        return 0;
    }

    // This is the same mutex that the other methods lock, so calling formats, push or reset while
    // holding it would deadlock.
    std::mutex& property_mutex() { return mutex_; }

    // Restores the defaults. A running stream goes on with the format it copied at its start.
    void reset()
    {
        std::lock_guard lock(mutex_);
        formats_ = default_formats();
        pushed_.clear();
        repeat_.reset();
        properties_ = default_properties();
        skipped_.store(0, std::memory_order_relaxed);
    }

private:
    std::mutex mutex_;
    std::vector<toflib_stream_format> formats_ = default_formats();
    std::deque<FrameBytes> pushed_;
    FrameBytes repeat_;
    std::atomic<uint64_t> skipped_{0};
    std::map<uint8_t, std::vector<uint8_t>> properties_ = default_properties();
};

BridgeState& bridge()
{
    static BridgeState state;
    return state;
}

CaptureFormat capture_format_of(const toflib_stream_format& f)
{
    CaptureFormat format;
    format.plain_video = true;
    format.subtype = platform::fourcc_subtype(kFourccYuyv);
    format.width = f.FrameWidth;
    format.height = f.FrameHeight;
    format.bits_per_pixel = f.PixelBitCount;
    // Converts microseconds to units of 100 ns: 33333 becomes 333330.
    format.interval_100ns = static_cast<uint64_t>(f.AvgTimePerFrame) * 10;
    return format;
}

// The rendered scene for the current settings in the layout of the
// streaming format, rebuilt only when either changes.
class SceneCache {
public:
    FrameBytes frame(const toflib_stream_format& format, size_t bytes)
    {
        const TofSettings settings = settings_for_format(tof_settings(), format);
        const InterleaveBy interleave = interleave_by_register(virtual_module().with_settings(
            [](const ModuleSettings& module) { return spi_register(module, 4, 27); }));
        // The settings are read anew for every frame, so a change shows in the next rendered
        // frame. A rebuild makes a new buffer instead of writing into the one already handed out.
        if (!frame_ || bytes != bytes_ || !same(settings, settings_) || interleave != interleave_) {
            frame_ = std::make_shared<const std::vector<uint8_t>>(render_scene(settings, bytes, interleave));
            bytes_ = bytes;
            settings_ = settings;
            interleave_ = interleave;
        }
        return frame_;
    }

private:
    // Only the fields compared here trigger a new rendering; a further setting that affects
    // render_scene has to be added.
    static bool same(const TofSettings& a, const TofSettings& b)
    {
        return a.dataFormat == b.dataFormat && a.pulsing.mode == b.pulsing.mode &&
               a.pulsing.pulsesPerLine == b.pulsing.pulsesPerLine &&
               a.pulsing.interleave == b.pulsing.interleave &&
               a.pulsing.pulsingParam == b.pulsing.pulsingParam;
    }

    FrameBytes frame_;
    size_t bytes_ = 0;
    TofSettings settings_;
    InterleaveBy interleave_ = InterleaveBy::Host;
};

// A capture device with one streaming thread. Whether it streams is read from thread_ being
// joinable, so a stream that ended by itself still counts as running until stop_streaming joins
// it; until then set_format and start_streaming return -EBUSY.
class BridgeDevice final : public platform::CaptureDevice {
public:
    ~BridgeDevice() override { stop_streaming(); }

    int check_capture() override { return 0; }

    int list_formats(std::vector<CaptureFormat>& formats) override
    {
        formats.clear();
        for (const toflib_stream_format& f : bridge().formats()) {
            formats.push_back(capture_format_of(f));
        }
        return 0;
    }

    int set_format(const CaptureFormat& format) override
    {
        if (streaming()) {
            return -EBUSY;
        }
        for (const toflib_stream_format& f : bridge().formats()) {
            const CaptureFormat offered = capture_format_of(f);
            // Every field must match a format the bridge offers at this moment, so one from an
            // outdated list is refused with -EINVAL.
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
        // Without a set_format call the first offered format is used, and it stays selected for
        // later starts.
        if (!selected_) {
            const auto formats = bridge().formats();
            if (formats.empty()) {
                return -EINVAL;
            }
            selected_ = formats.front();
        }
        {
            std::lock_guard lock(mutex_);
            // Cleared before the thread exists; a flag left over from the previous stop would end
            // the new stream at its first wait.
            stop_requested_ = false;
        }
        try {
            // The thread gets its own copy of the format and owns the sink, so it never reads
            // selected_.
            thread_ = std::thread([this, sink = std::move(sink), format = *selected_] {
                stream(sink, format);
            });
        } catch (...) {
            return -EAGAIN;
        }
        return 0;
    }

    // Returns after the last sink call has finished, so the caller may then free what the sink
    // uses. It must not be called from the sink, as the thread would join itself, nor with a lock
    // held that the sink needs. Without a stream it does nothing.
    int stop_streaming() override
    {
        if (!thread_.joinable()) {
            return 0;
        }
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that the change cannot fall between the thread's check of the
            // flag and its going to sleep, where the notification would be missed.
            stop_requested_ = true;
        }
        stop_.notify_all();
        thread_.join();
        return 0;
    }

    // The streaming thread reads this without a lock, so set it while no stream is running.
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
        std::lock_guard lock(bridge().property_mutex());
        std::vector<uint8_t>* value = nullptr;
        if (const int rc = find(unit, selector, size, &value); rc < 0) {
            return rc;
        }
        // find has checked that the size equals the property's length, so the copy fills the
        // caller's buffer exactly.
        std::copy(value->begin(), value->end(), data);
        return 0;
    }

    int xu_set(uint8_t unit, uint8_t selector, const uint8_t* data, uint16_t size) override
    {
        std::lock_guard lock(bridge().property_mutex());
        std::vector<uint8_t>* value = nullptr;
        if (const int rc = find(unit, selector, size, &value); rc < 0) {
            return rc;
        }
        // The same check keeps this copy within the stored value, whose length stays as it was.
        std::copy(data, data + size, value->begin());
        return 0;
    }

    int xu_length(uint8_t unit, uint8_t selector, uint16_t* length) override
    {
        std::lock_guard lock(bridge().property_mutex());
        std::vector<uint8_t>* value = nullptr;
        if (unit != kBridgeExtensionUnitId) {
            return -ENOENT;
        }
        if (const int rc = bridge().property(selector, &value); rc < 0) {
            return rc;
        }
        *length = static_cast<uint16_t>(value->size());
        return 0;
    }

private:
    bool streaming() const { return thread_.joinable(); }

    // Called with the property lock held; a size other than the control's
    // length is refused as the uvcvideo driver refuses it.
    static int find(uint8_t unit, uint8_t selector, uint16_t size, std::vector<uint8_t>** value)
    {
        if (unit != kBridgeExtensionUnitId) {
            return -ENOENT;
        }
        if (const int rc = bridge().property(selector, value); rc < 0) {
            return rc;
        }
        // An unknown unit or selector gives -ENOENT, a wrong size -ENOBUFS. For a two-byte
        // property only size 2 passes.
        return (*value)->size() == size ? 0 : -ENOBUFS;
    }

    // The thread's body: waits for the deadline, checks that the bridge is still present, picks a
    // frame and hands it to the sink. The first frame comes one interval after the start.
    void stream(const FrameSink& sink, toflib_stream_format format)
    {
        using clock = std::chrono::steady_clock;
        const auto interval = std::chrono::microseconds(format.AvgTimePerFrame);
        const auto bytes = static_cast<size_t>(frame_bytes_of(format));
        SceneCache scene;
        uint64_t sequence = 0;
        auto deadline = clock::now() + interval;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // Returns true only when a stop was requested, and then at once instead of after
                // the interval; false means the deadline has passed and a frame is due. The lock
                // is released before the sink runs, so stop_streaming can set the flag meanwhile.
                if (stop_.wait_until(lock, deadline, [this] { return stop_requested_; })) {
                    return;
                }
            }
            // The bridge taken away during a stream is an unplug: the
            // stream ends by itself, as a V4L2 node's does.
            if (video_bridge_absent()) {
                // Called only when the bridge vanishes; a requested stop returns above without it.
                if (end_sink_) {
                    end_sink_(-ENODEV);
                }
                return;
            }
            // Holding the shared pointer keeps the bytes valid through the sink call. A pushed
            // frame is sent with its own size, which may differ from that of the format.
            FrameBytes frame = bridge().next_pushed();
            if (!frame) {
                frame = scene.frame(format, bytes);
            }
            // Numbered from 0 at every stream start, as a V4L2 device does;
            // skipped numbers stand for frames lost before the host.
            sequence += bridge().take_skipped();
            // The number is used and then advanced: after frames 0 and 1, skipping 3 gives the
            // next frame number 5.
            sink(frame->data(), static_cast<int32_t>(frame->size()),
                 platform::stamp_of(sequence++, platform::monotonic_now_ns()));
            deadline += interval;
            // A sink that fell behind by more than a frame does not get a
            // burst of catch-up frames.
            if (const auto now = clock::now(); deadline < now - interval) {
                // With a 33 ms interval, a sink that takes 100 ms gets the next frame at once and
                // the usual pace from there. After a delay of only 40 ms the deadline stays as
                // planned, so the small lag is made up.
                deadline = now;
            }
        }
    }

    std::optional<toflib_stream_format> selected_;
    platform::StreamEndSink end_sink_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stop_requested_ = false;
};

class BridgeBackend final : public platform::CaptureBackend {
public:
    int list_devices(std::vector<VideoDeviceInfo>& devices) override
    {
        devices.clear();
        // An absent bridge is not an error: the call returns 0 with an empty list, so callers have
        // to check for that.
        if (!video_bridge_absent()) {
            devices.push_back({video_bridge_display_name(), kNodePath});
        }
        return 0;
    }

    std::unique_ptr<platform::CaptureDevice> open(const VideoDeviceInfo& device,
                                                  int* error) override
    {
        // Presence is checked again, as the bridge may have gone since it was listed. Each open
        // creates a separate device, but formats, pushed frames and properties are shared by all
        // of them.
        if (video_bridge_absent() || device.path != kNodePath) {
            *error = -ENODEV;
            return nullptr;
        }
        *error = 0;
        return std::make_unique<BridgeDevice>();
    }
};

}  // namespace

platform::CaptureBackend& video_bridge_backend()
{
    static BridgeBackend backend;
    return backend;
}

const char* video_bridge_display_name()
{
    // Built on the first call and kept for the life of the process, so the returned pointer stays
    // valid.
    static const std::string name = [] {
        char text[64];
        std::snprintf(text, sizeof text, "vid_%04x&pid_%04x %s",
                      static_cast<unsigned>(KREL_USB_VID), static_cast<unsigned>(kBridgeProduct),
                      kNodePath);
        return std::string(text);
    }();
    return name.c_str();
}

void reset_video_bridge() { bridge().reset(); }

int32_t set_video_bridge_formats(const toflib_stream_format* formats, size_t count)
{
    // A count of 0 is accepted, with or without a pointer, and empties the list; start_streaming
    // then fails with -EINVAL unless a format was selected before.
    if (count > 255 || (formats == nullptr && count != 0)) {
        return LIREX_RC_INVALID_ARG;
    }
    std::vector<toflib_stream_format> list(formats, formats + count);
    // The whole list is checked before any of it is stored, so one bad entry leaves the current
    // formats in place. The nonzero interval also matters to the streaming loop, which would
    // otherwise run without pausing.
    for (const toflib_stream_format& f : list) {
        if (f.FrameWidth == 0 || f.FrameHeight == 0 || f.PixelBitCount == 0 ||
            f.AvgTimePerFrame == 0 || frame_bytes_of(f) > kMaxBridgeFrameBytes) {
            return LIREX_RC_INVALID_ARG;
        }
    }
    bridge().set_formats(std::move(list));
    return 0;
}

int32_t push_video_bridge_frame(const void* data, size_t size)
{
    // Null with size 0 is the request to clear the pushed frames; null with a size, or a pointer
    // with size 0, is refused as an invalid argument.
    if (data == nullptr && size == 0) {
        return bridge().push(nullptr, 0);
    }
    if (data == nullptr || size == 0 || size > kMaxBridgeFrameBytes) {
        return LIREX_RC_INVALID_ARG;
    }
    return bridge().push(data, size);
}

void skip_video_bridge_sequence(uint32_t count) { bridge().skip_sequence(count); }

}  // namespace lirex::sim
