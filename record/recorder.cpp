/*
 * Records frames on a thread of its own, so that the caller of submit() does not wait for the
 * disk. start() opens the file, writes the first settings and starts the thread; submit() queues a
 * reference to a frame; run() takes frames out in order and write() stores them; stop() lets the
 * queue drain, joins the thread and finishes the file. The mutex guards the queue, the stop flag
 * and the failure text between threads, while the counters are read without it. The first failed
 * write ends the thread, and stop() reports it.
 */
#include "record/recorder.h"

#include <sys/stat.h>

#include <cstring>

#include "record/mcap/reader.h"

namespace lirex::record {

namespace {

// Compares bytes, so a changed field cannot go unnoticed. A false difference would cost no more
// than an extra settings message.
bool same_layout(const Lirex_PulsingInfo& a, const Lirex_PulsingInfo& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// Destroying a joinable std::thread terminates the program, so a running recorder is stopped
// first.
Recorder::~Recorder()
{
    if (thread_.joinable())
        (void)stop();
}

mcap::Status Recorder::start(const std::string& path, const RecordingOptions& options, const SettingsMessage& settings,
                             size_t queue_frames)
{
    // The thread stays joinable after run() has ended on a failure, so stop() is needed before a
    // new start even then.
    if (thread_.joinable())
        return mcap::Status::error("recorder already running");
    if (mcap::Status st = file_.open(path, options); !st)
        return st;
    path_ = path;
    settings_ = settings;
    // Written before the thread exists, so the file has one user at a time. settings_ is also what
    // write() compares later frames with.
    if (mcap::Status st = file_.write_settings(settings_); !st) {
        (void)file_.finish({});
        return st;
    }
    // A capacity of 0 would refuse every frame.
    capacity_ = queue_frames > 0 ? queue_frames : 1;
    stopping_ = false;
    failure_.clear();
    bytes_ = file_.bytes_written();
    thread_ = std::thread([this] { run(); });
    return {};
}

bool Recorder::submit(Lirex_Frame* frame)
{
    std::unique_lock lock(mutex_);
    // Retaining comes last in the chain, so a refused frame holds no extra reference. A full queue
    // drops the new frame instead of waiting.
    if (!thread_.joinable() || stopping_ || !failure_.empty() || queue_.size() >= capacity_ ||
        Lirex_RetainFrame(frame) != LIREX_RC_SUCCESS) {
        ++dropped_;
        return false;
    }
    queue_.push_back(frame);
    lock.unlock();
    ready_.notify_one();
    return true;
}

void Recorder::run()
{
    for (;;) {
        Lirex_Frame* frame = nullptr;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // An empty queue here means stopping_ is set; while frames remain they are still
            // written, even after stop() was called.
            if (queue_.empty())
                return;  // stopping, and everything written
            frame = queue_.front();
            queue_.pop_front();
        }
        const mcap::Status st = write(frame);
        // Released only after write(), because the raw message points into the frame's own memory.
        Lirex_ReleaseFrame(frame);
        bytes_ = file_.bytes_written();
        if (!st) {
            std::lock_guard lock(mutex_);
            failure_ = st.message();
            // What still waits can no longer be written.
            dropped_ += queue_.size();
            for (Lirex_Frame* f : queue_)
                Lirex_ReleaseFrame(f);
            // Emptied under the same lock that sets failure_, so submit() cannot add a frame that
            // nobody would release.
            queue_.clear();
            return;
        }
    }
}

mcap::Status Recorder::write(Lirex_Frame* frame)
{
    Lirex_FrameInfo info{};
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (Lirex_FrameGetInfo(frame, &info) != LIREX_RC_SUCCESS || Lirex_FrameGetRaw(frame, &data, &size) != LIREX_RC_SUCCESS)
        return mcap::Status::error("a frame handed to the recorder cannot be read");

    // The new settings go in ahead of the frame and carry its time, so a reader meets the layout
    // before the data that needs it.
    if (!same_layout(info.layout, settings_.layout) || info.dataFormat != settings_.data_format) {
        settings_.layout = info.layout;
        settings_.data_format = info.dataFormat;
        settings_.realtime_ns = info.realtimeNs;
        settings_.reason = "layout or data format";
        if (mcap::Status st = file_.write_settings(settings_); !st)
            return st;
    }

    RawFrameMessage m;
    m.frame_id = file_.options().frame_id;
    m.sequence = info.sequence;
    m.monotonic_ns = info.monotonicNs;
    m.realtime_ns = info.realtimeNs;
    m.dropped_before = info.droppedBefore;
    m.data_format = info.dataFormat;
    m.channels = info.channels;
    m.layout = info.layout;
    m.data = data;
    m.size = size;
    if (mcap::Status st = file_.write_raw(m); !st)
        return st;

    // The first frame's count covers the time before the recording began.
    if (have_sequence_) {
        // After 10, a 13 adds 2, for 11 and 12. Frames that submit() refused leave such gaps too.
        // The test also keeps a repeated or lower number from wrapping the unsigned subtraction.
        if (info.sequence > last_sequence_ + 1)
            gaps_ += info.sequence - last_sequence_ - 1;
        host_dropped_ += info.droppedBefore;
    }
    have_sequence_ = true;
    last_sequence_ = info.sequence;

    if (file_.options().derived) {
        derived_.sequence = info.sequence;
        derived_.monotonic_ns = info.monotonicNs;
        derived_.realtime_ns = info.realtimeNs;
        derived_.dropped_before = info.droppedBefore;
        derived_.lines = info.lines;
        derived_.pulses = info.pulses;
        // Four values per pixel, widened before multiplying so that the product is not cut to 32
        // bits.
        derived_.xyzi.resize(size_t{info.pixels} * 4);
        derived_.range.resize(info.pixels);
        derived_.intensity.resize(info.pixels);
        if (Lirex_FrameGetPoints(frame, derived_.xyzi.data(), info.pixels) != LIREX_RC_SUCCESS ||
            Lirex_FrameGetImages(frame, derived_.range.data(), derived_.intensity.data(), info.pixels) != LIREX_RC_SUCCESS)
            return mcap::Status::error("the frame's points or images cannot be computed");
        if (mcap::Status st = file_.write_derived(m, derived_); !st)
            return st;
    }
    // Counted last: a frame whose derived data failed is not included, even if its raw message was
    // written.
    ++frames_;
    return {};
}

mcap::Status Recorder::stop()
{
    if (!thread_.joinable())
        return mcap::Status::error("recorder not running");
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so that the thread cannot miss it between testing the condition and
        // going to sleep.
        stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        failure = failure_;
    }
    // Read after the join, when the counts no longer change.
    const RecorderCounters c = counters();
    mcap::Status closed = file_.finish({c.frames, c.dropped_by_recorder, c.dropped_by_host, c.sequence_gaps});
    bytes_ = file_.bytes_written();
    if (!failure.empty() || !closed.ok()) {
        // Frames counted as written may have been in the chunk that never
        // reached the disk: say what the file holds.
        count_readable();
    }
    if (!failure.empty())
        return mcap::Status::error(failure);
    return closed;
}

void Recorder::count_readable()
{
    // A pipe or a device cannot be read back: what its reader took is not
    // known here, and the counts stay those written.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return;
    mcap::Reader reader;
    if (!reader.open(path_).ok()) {
        // A file that cannot be opened as MCAP counts as holding nothing.
        frames_ = 0;
        bytes_ = 0;
        return;
    }
    uint16_t raw = 0;
    bool have_raw = false;
    for (const auto& [id, channel] : reader.channels()) {
        if (channel.topic == kRawTopic) {
            raw = id;
            have_raw = true;
        }
    }
    uint64_t frames = 0;
    if (have_raw) {
        (void)reader.for_each_message([&](const mcap::MessageView& m) {
            frames += m.channel_id == raw ? 1 : 0;
            return true;
        });
    }
    frames_ = frames;
    bytes_ = reader.readable_end();
}

RecorderCounters Recorder::counters() const
{
    // The values are loaded one by one, so during recording they may belong to slightly different
    // moments.
    return {frames_.load(), dropped_.load(), host_dropped_.load(), gaps_.load(), bytes_.load()};
}

std::string Recorder::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace lirex::record
