#include "api/playback_source.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace lirex::playback {

namespace {

using platform::CaptureFormat;
using platform::TopologyNode;

// The first character goes into the lowest byte, which gives 0x56595559.
constexpr uint32_t kFourccYuyv = 'Y' | 'U' << 8 | 'Y' << 16 | 'V' << 24;
// Used in the display name and in the device path, where open() checks for it.
constexpr const char* kNodePrefix = "playback:";
// The backlog is a callback that can only be asked, so the fast replay asks again after this time.
constexpr auto kQueuePoll = std::chrono::microseconds(200);
constexpr int64_t kDefaultInterval = 33'333'333;  // a recording of one frame loops at 30 Hz

// Serves both list_formats and set_format, so a format taken from the list is accepted again.
CaptureFormat capture_format_of(const toflib_stream_format& f)
{
    CaptureFormat format;
    format.plain_video = true;
    format.subtype = platform::fourcc_subtype(kFourccYuyv);
    format.width = f.FrameWidth;
    format.height = f.FrameHeight;
    format.bits_per_pixel = f.PixelBitCount;
    // Microseconds to units of 100 ns: 33333 becomes 333330. The cast comes first so that the
    // product is computed in 64 bits.
    format.interval_100ns = static_cast<uint64_t>(f.AvgTimePerFrame) * 10;
    return format;
}

std::string display_name(const std::string& path)
{
    // The bridge search matches the module's ids in the name, exactly as
    // with a live bridge.
    char ids[32];
    // Four lower-case hex digits with leading zeros, so the product id reads pid_00c3. With a
    // four-digit vendor id the text has 18 characters, well within the buffer.
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x ", static_cast<unsigned>(KREL_USB_VID), 0x00c3u);
    return ids + std::string(kNodePrefix) + path;
}

class PlaybackDevice final : public platform::CaptureDevice {
public:
    explicit PlaybackDevice(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
    ~PlaybackDevice() override { stop_streaming(); }

    int check_capture() override { return 0; }

    int list_formats(std::vector<CaptureFormat>& formats) override
    {
        formats.clear();
        for (const toflib_stream_format& f : recording_->start.stream_formats)
            formats.push_back(capture_format_of(f));
        return 0;
    }

    int set_format(const CaptureFormat& format) override
    {
        for (const toflib_stream_format& f : recording_->start.stream_formats) {
            const CaptureFormat offered = capture_format_of(f);
            if (offered.width == format.width && offered.height == format.height &&
                offered.bits_per_pixel == format.bits_per_pixel && offered.subtype == format.subtype) {
                format_bytes_ = uint64_t{f.FrameWidth} * f.FrameHeight * f.PixelBitCount / 8;
                return 0;
            }
        }
        return -EINVAL;
    }

    void set_end_sink(platform::StreamEndSink sink) override
    {
        if (!thread_.joinable())
            end_sink_ = std::move(sink);
    }

    int start_streaming(platform::FrameSink sink) override
    {
        // A replay that ran to its end also leaves a joinable thread, so it needs stop_streaming
        // before the next start.
        if (thread_.joinable())
            return -EBUSY;
        {
            // Cleared before the thread starts; a flag left from the last stop would end run() at
            // once.
            std::lock_guard lock(mutex_);
            stop_requested_ = false;
        }
        sink_ = std::move(sink);
        thread_ = std::thread([this] { run(); });
        return 0;
    }

    // The fast replay hands over the next frame once fewer than two wait,
    // so that no frame is dropped.
    void set_backlog(std::function<size_t()> backlog) override
    {
        if (!thread_.joinable())
            backlog_ = std::move(backlog);
    }

    // Once this returns, the sink is not called again. A second call finds no thread and returns
    // 0, so the destructor can follow an explicit stop.
    int stop_streaming() override
    {
        if (!thread_.joinable())
            return 0;
        {
            // Set under the mutex, so the flag cannot change unnoticed between the thread's check
            // and its sleep.
            std::lock_guard lock(mutex_);
            stop_requested_ = true;
        }
        wake_.notify_all();
        thread_.join();
        return 0;
    }

    int topology(std::vector<TopologyNode>& nodes) override
    {
        // A camera input and a streaming output terminal; a recording has
        // no extension unit to talk to.
        nodes = {{1, 0x02, {}}, {2, 0x03, {}}};
        return 0;
    }
    int xu_get(uint8_t, uint8_t, uint8_t*, uint16_t) override { return -ENOENT; }
    int xu_set(uint8_t, uint8_t, const uint8_t*, uint16_t) override { return -ENOENT; }
    int xu_length(uint8_t, uint8_t, uint16_t*) override { return -ENOENT; }

private:
    // Waits until `until` or a stop; false on a stop.
    bool wait_until(std::chrono::steady_clock::time_point until)
    {
        std::unique_lock lock(mutex_);
        // The wait returns the predicate's value, true on a stop, hence the negation. A time
        // already past returns at once, so late frames follow without delay until the replay has
        // caught up.
        return !wake_.wait_until(lock, until, [this] { return stop_requested_; });
    }

    bool stopping()
    {
        std::lock_guard lock(mutex_);
        return stop_requested_;
    }

    // The fast replay waits for room in the frame queue instead of a time.
    bool wait_for_room()
    {
        // With two frames waiting it sleeps, with one it goes on. Without a callback nothing holds
        // the replay back.
        while (backlog_ && backlog_() >= 2) {
            if (!wait_until(std::chrono::steady_clock::now() + kQueuePoll))
                return false;
        }
        return !stopping();
    }

    void run()
    {
        Recording& rec = *recording_;
        using clock = std::chrono::steady_clock;
        while (!stopping() && !rec.finished.load()) {
            // Times of this pass: the first frame delivered now goes out at
            // once; later ones keep their recorded distance from it.
            clock::time_point pass_start{};
            int64_t pass_first_ns = 0;
            bool timed = false;
            uint64_t index = 0;
            const uint64_t skip = rec.next_frame.load();
            bool stopped = false;
            // The pass's extent, for the offsets of the next pass.
            uint64_t first_sequence = 0;
            uint64_t last_sequence = 0;
            int64_t first_ns = 0;
            int64_t last_ns = 0;
            record::FrameFilter filter(rec.catalogue.layout, rec.catalogue.data_format);
            // Damage was surveyed at open; the walk steps over it again.
            (void)rec.reader.for_each_message([&](const mcap::MessageView& m) {
                if (m.channel_id != rec.raw_channel)
                    return true;
                record::RawFrameMessage frame;
                if (filter.judge(m.data, m.size, frame) != record::FrameFilter::Verdict::Play)
                    return true;
                const uint64_t this_index = index++;
                if (this_index == 0) {
                    first_sequence = frame.sequence;
                    first_ns = frame.monotonic_ns;
                }
                last_sequence = frame.sequence;
                last_ns = frame.monotonic_ns;
                if (this_index < skip)
                    return true;
                if (rec.fast) {
                    if (!wait_for_room()) {
                        stopped = true;
                        return false;
                    }
                } else if (!timed) {
                    pass_start = clock::now();
                    pass_first_ns = frame.monotonic_ns;
                    timed = true;
                } else if (!wait_until(pass_start + std::chrono::nanoseconds(frame.monotonic_ns - pass_first_ns))) {
                    stopped = true;
                    return false;
                }
                rec.next_frame = this_index + 1;
                if (format_bytes_ != 0 && frame.size != format_bytes_) {
                    // The frame would be cut or padded to the selected
                    // format's size: it is held back, never misread.
                    ++rec.unfit;
                    return true;
                }
                // A replayed frame keeps the stamp it was recorded with.
                const int64_t shift = rec.time_offset_ns.load();
                sink_(frame.data, static_cast<int32_t>(frame.size),
                      platform::FrameStamp{frame.sequence + rec.sequence_offset.load(), frame.monotonic_ns + shift,
                                           frame.realtime_ns + shift});
                ++rec.delivered;
                return true;
            });
            if (stopped)
                return;
            rec.next_frame = 0;
            ++rec.passes;
            if (index > 0) {
                // The next pass starts one frame interval after this one ended.
                const int64_t span = last_ns - first_ns;
                const int64_t interval = index > 1 ? span / static_cast<int64_t>(index - 1) : kDefaultInterval;
                rec.sequence_offset += last_sequence - first_sequence + 1;
                rec.time_offset_ns += span + interval;
            }
            if (!rec.loop || index == 0)
                rec.finished = true;
        }
        // The end of the recording is the end of the stream: waits for a
        // frame end at once instead of at their time limit.
        if (rec.finished.load() && !stopping() && end_sink_)
            end_sink_(0);
    }

    std::shared_ptr<Recording> recording_;
    std::function<size_t()> backlog_;
    platform::StreamEndSink end_sink_;
    uint64_t format_bytes_ = 0;  // of the selected format; 0 until one is
    platform::FrameSink sink_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_requested_ = false;
};

}  // namespace

std::shared_ptr<Recording> open_recording(const std::string& path, std::string& why)
{
    auto rec = std::make_shared<Recording>();
    if (const mcap::Status st = rec->reader.open(path); !st) {
        why = st.message();
        return nullptr;
    }
    if (!record::catalogue_recording(rec->reader, rec->catalogue, why)) {
        why = path + ": " + why;
        return nullptr;
    }
    const record::RecordingCatalogue& c = rec->catalogue;
    if (c.other_layout != 0) {
        why = path + " changes its frame layout while it runs (" + c.layout_change +
              "); a playback runs in one layout";
        return nullptr;
    }
    rec->raw_channel = c.raw_channel;
    rec->start = c.start;
    bool carried = false;
    for (const toflib_stream_format& f : rec->start.stream_formats)
        carried |= uint64_t{f.FrameWidth} * f.FrameHeight * f.PixelBitCount / 8 == record::frame_bytes_of(c.layout);
    if (c.playable != 0 && !carried) {
        why = path + ": no recorded stream format carries its frames of " +
              std::to_string(record::frame_bytes_of(c.layout)) + " bytes";
        return nullptr;
    }
    rec->frames = c.playable;
    rec->duration_ns = c.last_ns - c.first_ns;
    return rec;
}

PlaybackBackend& PlaybackBackend::instance()
{
    static PlaybackBackend backend;
    return backend;
}

// Devices already open keep the recording they were created with; only later ones get the new one.
void PlaybackBackend::serve(std::shared_ptr<Recording> recording)
{
    std::lock_guard lock(mutex_);
    recording_ = std::move(recording);
}

bool playing_ended()
{
    return &platform::current_capture_backend() == &PlaybackBackend::instance() && PlaybackBackend::instance().ended();
}

bool PlaybackBackend::ended()
{
    std::lock_guard lock(mutex_);
    return recording_ && recording_->finished.load() && !recording_->loop;
}

void PlaybackBackend::clear()
{
    std::lock_guard lock(mutex_);
    recording_.reset();
}

// No recording gives an empty list and still 0, not an error. The path is a fixed name, not that
// of the file.
int PlaybackBackend::list_devices(std::vector<platform::VideoDeviceInfo>& devices)
{
    std::lock_guard lock(mutex_);
    devices.clear();
    if (recording_)
        devices.push_back({display_name("recording"), std::string(kNodePrefix) + "recording"});
    return 0;
}

std::unique_ptr<platform::CaptureDevice> PlaybackBackend::open(const platform::VideoDeviceInfo& device, int* error)
{
    std::lock_guard lock(mutex_);
    // rfind with position 0 looks only at the start of the path, so this tests for the prefix.
    // *error is written only on failure.
    if (!recording_ || device.path.rfind(kNodePrefix, 0) != 0) {
        *error = -ENODEV;
        return nullptr;
    }
    // The device gets its own reference, so clear() does not take the recording away from it.
    return std::make_unique<PlaybackDevice>(recording_);
}

}  // namespace lirex::playback
