/*
 * Records frames from a connection on a dedicated thread until a limit, the end of the stream, a
 * failure or stop(). The constructor captures the settings, start() refreshes the stream's layout
 * and opens the recorder, and take_frames() then hands frames to it. The frame thread reports its
 * end through finish(), which wakes wait_finished() but leaves the file open; stop() joins the
 * thread and closes the recorder. mutex_ guards finished_, stopped_ and failure_, while the stop
 * flag and frame count are atomics.
 */
#include "recording_session.h"

#include <ctime>

#include "interpreter.h"

namespace lirex_python {

namespace {

// Bounds how long stop() waits for the frame thread.
constexpr uint32_t kFrameWaitMs = 100;

int64_t realtime_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
    // 2000000005.
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

RecordingSession::RecordingSession(void* connection, bool host_interleave, void* playback)
    : connection_(connection), host_interleave_(host_interleave), playback_(playback)
{
    std::string failed;
    const LIREX_RC rc = lirex::record::capture_settings(connection, host_interleave, settings_, failed);
    if (rc != LIREX_RC_SUCCESS) {
        throw ResultError{rc, "reading the settings to record (" + failed + ")"};
    }
}

RecordingSession::~RecordingSession() { stop(); }

void RecordingSession::start(const std::string& path, lirex::mcap::Compression compression, bool derived,
                             int32_t format_index, RecordingLimits limits)
{
    {
        // The format selection may have changed the layout: take it as it now is.
        lirex::record::SettingsMessage now;
        std::string failed;
        const LIREX_RC rc = lirex::record::capture_settings(nullptr, host_interleave_, now, failed);
        if (rc != LIREX_RC_SUCCESS) {
            throw ResultError{rc, "reading the stream's layout (" + failed + ")"};
        }
        settings_.layout = now.layout;
        settings_.stream_formats = now.stream_formats;
        // Module settings captured by the constructor keep the data format read with them; only
        // without them does the fresh one replace it.
        if (!settings_.module_settings) {
            settings_.data_format = now.data_format;
        }
    }
    settings_.stream_format_index = format_index;
    settings_.realtime_ns = realtime_now_ns();
    settings_.reason = "start";
    lirex::record::RecordingOptions options;
    options.compression = compression;
    options.derived = derived;
    if (const auto st = recorder_.start(path, options, settings_); !st) {
        throw ResultError{LIREX_RC_FAILURE, "opening " + path + " for the recording: " + st.message()};
    }
    limits_ = limits;
    // Set only after the recorder has opened, so that stop() after a failed start() does not close
    // a recorder that never ran.
    started_ = true;
    thread_ = std::thread([this] { take_frames(); });
}

void RecordingSession::take_frames()
{
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    const auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - started).count(); };
    while (!stopping_.load()) {
        // Checked before acquiring: with a limit of 3, the counts 0, 1 and 2 each let one more
        // frame in, and 3 ends the recording.
        if (limits_.frames != 0 && acquired_.load() >= limits_.frames) {
            return finish({});
        }
        // Time runs from the start of this thread, not from the first frame, and is looked at
        // between acquisitions, so the end can come up to one frame wait late.
        if (limits_.seconds > 0 && elapsed() >= limits_.seconds) {
            return finish({});
        }
        Lirex_Frame* frame = nullptr;
        const int32_t rc = Lirex_AcquireFrame(connection_, kFrameWaitMs, &frame);
        if (rc == LIREX_RC_TIMEOUT) {
            // A timeout alone does not end the recording, since a live stream may just be quiet;
            // it does once the playback reports that it has finished.
            if (playback_finished()) {
                return finish({});
            }
            continue;
        }
        if (rc == LIREX_RC_END_OF_STREAM) {
            return finish({});
        }
        if (rc != LIREX_RC_SUCCESS) {
            return finish("taking a frame failed with " + std::to_string(rc));
        }
        recorder_.submit(frame);
        // Released before the failure check, so the early return below leaves no frame held.
        Lirex_ReleaseFrame(frame);
        acquired_.fetch_add(1);
        if (std::string why = recorder_.failure(); !why.empty()) {
            return finish("writing failed: " + why);
        }
    }
    finish({});
}

bool RecordingSession::playback_finished() const
{
    Lirex_PlaybackInfo info{};
    return playback_ != nullptr && Lirex_GetPlaybackInfo(playback_, &info) == LIREX_RC_SUCCESS && info.finished != 0;
}

void RecordingSession::finish(std::string why)
{
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        // The first reason wins. A normal end passes an empty string, which leaves room for stop()
        // to add a failure from closing the file.
        if (failure_.empty()) {
            failure_ = std::move(why);
        }
    }
    finished_cv_.notify_all();
}

bool RecordingSession::wait_finished(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // The predicate makes a call after the end return true at once and keeps a spurious wakeup
    // from counting as the end.
    return finished_cv_.wait_for(lock, timeout, [this] { return finished_; });
}

void RecordingSession::stop()
{
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
    }
    // The lock is dropped before the join because the frame thread takes the same mutex in
    // finish(); holding it here would deadlock.
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    if (!started_) {
        return;
    }
    // Closed only after the join, so no submit() can still be running on the frame thread.
    const auto closed = recorder_.stop();
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (!closed.ok() && failure_.empty()) {
        failure_ = "the recording is incomplete: " + closed.message();
    }
    finished_cv_.notify_all();
}

std::string RecordingSession::failure() const
{
    std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace lirex_python
