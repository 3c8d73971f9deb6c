#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lirex/lirex.h"
#include "record/recording_file.h"

namespace lirex::record {

struct RecorderCounters {
    uint64_t frames = 0;               // written to the file (after a failed write: readable in it)
    uint64_t dropped_by_recorder = 0;  // refused because the writer was behind
    uint64_t dropped_by_host = 0;      // dropped by the library's queue first
    uint64_t sequence_gaps = 0;        // frames lost before the host saw them
    uint64_t bytes = 0;                // in the file, and in its open chunk
};

// Records frames on a writer thread of its own. submit() never waits: it
// takes a reference on the frame and queues it, or counts a drop when
// queue_frames wait already, so that recording never holds up whoever
// acquires the frames. The writer converts and writes each frame (derived
// messages included) and a settings message whenever a frame's layout or
// data format differs from the last written. stop() writes what waits,
// the totals and the summary, and closes the file.
class Recorder {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    mcap::Status start(const std::string& path, const RecordingOptions& options, const SettingsMessage& settings,
                       size_t queue_frames = 16);
    // False when the frame was dropped (queue full, writer failed, not
    // started). The caller keeps its own reference either way.
    bool submit(Lirex_Frame* frame);
    // The first write failure, if any, else the close's result.
    mcap::Status stop();
    RecorderCounters counters() const;
    // The writer's failure so far (empty while all is well).
    std::string failure() const;

private:
    void run();
    mcap::Status write(Lirex_Frame* frame);
    // After a failure: the frames and bytes the file really holds.
    void count_readable();

    RecordingFile file_;
    std::string path_;
    SettingsMessage settings_;
    size_t capacity_ = 16;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Lirex_Frame*> queue_;
    bool stopping_ = false;
    std::string failure_;

    std::atomic<uint64_t> frames_{0};
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> host_dropped_{0};
    std::atomic<uint64_t> gaps_{0};
    std::atomic<uint64_t> bytes_{0};
    bool have_sequence_ = false;
    uint64_t last_sequence_ = 0;
    bus::BusFrame derived_;
};

}  // namespace lirex::record
