#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bus/bus_frame.h"
#include "bus/frame_mailbox.h"
#include "bus/frame_source.h"

namespace lirex::bus {

// Where the pump delivers frames; called from the pump's publishing thread
// only. May block for as long as the network needs.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    // false when a write failed; the pump counts it and goes on.
    virtual bool publish(const BusFrame& frame) = 0;
    // The parts of the next frames the sink would use now; asked before
    // each frame is taken, from the pump's acquisition thread.
    virtual FrameContents wanted() const { return {}; }
};

struct PumpOptions {
    double max_rate_hz = 0;       // 0 publishes every frame; otherwise frames beyond the rate are skipped
    uint64_t frame_limit = 0;     // 0 runs until stopped; otherwise finishes after so many frames
    std::chrono::milliseconds acquire_timeout{200};  // bounds how long stop() waits for the source
};

struct PumpStats {
    uint64_t acquired = 0;       // frames the source gave
    uint64_t published = 0;      // frames the sink wrote
    uint64_t failed = 0;         // frames the sink could not write
    uint64_t dropped = 0;        // frames replaced in the mailbox before the sink had time for them
    uint64_t skipped = 0;        // frames left out to keep to max_rate_hz
    uint64_t queue_dropped = 0;  // frames the library's queue lost before the source saw them
    uint64_t acquire_cpu_ns = 0;  // CPU time of the acquisition thread (the source's conversions)
    uint64_t publish_cpu_ns = 0;  // CPU time of the publishing thread (messages and writes)
    // Where a frame's time goes, as sums of wall time. queue_ns and
    // convert_ns count the `timed` frames (those whose source stamps the
    // library's hand-over): capture to hand-over, and hand-over to the
    // frame being ready for the mailbox. handoff_ns (mailbox to the
    // publishing thread) and write_ns (the sink: messages, serialisation
    // and writes) count every frame handed to the sink.
    uint64_t timed = 0;
    uint64_t queue_ns = 0;
    uint64_t convert_ns = 0;
    uint64_t handoff_ns = 0;
    uint64_t write_ns = 0;
};

// Moves frames from a source to a sink on two threads of its own: the
// acquisition thread takes every frame from the source and leaves it in a
// mailbox of one; the publishing thread writes whatever is latest. A sink
// slower than the source costs frames (counted as dropped), never the
// acquisition's pace.
class FramePump {
public:
    enum class State { Idle, Running, Stopped };

    FramePump(FrameSource& source, FrameSink& sink, PumpOptions options);
    ~FramePump();
    FramePump(const FramePump&) = delete;
    FramePump& operator=(const FramePump&) = delete;

    void start();
    // Ends both threads: the acquisition thread within about the acquire
    // timeout, the publishing thread after the write it is in. Idempotent.
    void stop();

    // Whether the source ended or the frame limit was reached; waits at
    // most timeout for it.
    bool wait_finished(std::chrono::milliseconds timeout);
    PumpStats stats() const;
    // The source's failure, once it ended with one.
    std::string error() const;

private:
    void acquire_loop();
    void publish_loop();
    bool rate_admits(int64_t monotonic_ns);
    void finish();

    FrameSource& source_;
    FrameSink& sink_;
    const PumpOptions options_;
    State state_ = State::Idle;
    Mailbox<std::shared_ptr<BusFrame>> mailbox_;
    std::atomic<bool> stopping_{false};
    int64_t next_due_ns_ = 0;
    bool rate_started_ = false;

    std::atomic<uint64_t> acquired_{0}, published_{0}, failed_{0}, dropped_{0}, skipped_{0}, queue_dropped_{0};
    std::atomic<uint64_t> acquire_cpu_ns_{0}, publish_cpu_ns_{0};
    std::atomic<uint64_t> timed_{0}, queue_ns_{0}, convert_ns_{0}, handoff_ns_{0}, write_ns_{0};

    mutable std::mutex finish_mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
    std::string error_;

    std::thread acquisition_;
    std::thread publishing_;
};

}  // namespace lirex::bus
