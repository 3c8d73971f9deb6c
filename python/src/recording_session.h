// A recording of the running stream into an MCAP file, made on threads of
// its own: one takes the frames, the recorder's writer writes them. No
// Python is touched on either thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "record/recorder.h"
#include "record/settings_capture.h"

namespace lirex_python {

struct RecordingLimits {
    uint64_t frames = 0;  // 0: no limit
    double seconds = 0;   // 0: no limit
};

class RecordingSession {
public:
    // Reads what a replay needs over the control link; done before the
    // stream starts, so that no frame waits while the module answers. For a
    // played recording, connection is null and playback its handle: the
    // recording ends with the playback's last frame. Throws ResultError.
    RecordingSession(void* connection, bool host_interleave, void* playback);
    ~RecordingSession();
    RecordingSession(const RecordingSession&) = delete;
    RecordingSession& operator=(const RecordingSession&) = delete;

    // Once the stream runs: takes the stream's layout and formats, opens the
    // file and starts taking frames. Throws ResultError (-1 when the file
    // cannot be written, with the reason in the context).
    void start(const std::string& path, lirex::mcap::Compression compression, bool derived, int32_t format_index,
               RecordingLimits limits);
    // Waits at most timeout for the end (a limit reached, the end of a
    // played recording, or a failure); true once it ended.
    bool wait_finished(std::chrono::milliseconds timeout);
    // Ends the taking of frames, writes what waits and closes the file.
    // Idempotent. The close's failure, if any, is in failure().
    void stop();

    lirex::record::RecorderCounters counters() const { return recorder_.counters(); }
    uint64_t acquired() const { return acquired_.load(); }
    // Why the recording ended early or is incomplete; empty while all is well.
    std::string failure() const;
    bool running() const { return thread_.joinable(); }

private:
    void take_frames();
    void finish(std::string why);

    bool playback_finished() const;

    void* connection_;
    bool host_interleave_;
    void* playback_;
    lirex::record::SettingsMessage settings_;
    lirex::record::Recorder recorder_;
    RecordingLimits limits_;
    bool started_ = false;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> acquired_{0};

    mutable std::mutex mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    bool stopped_ = false;
    std::string failure_;
};

}  // namespace lirex_python
