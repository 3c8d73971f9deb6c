#pragma once

#include <atomic>
#include <chrono>
#include <vector>

#include "lirex/toflib.h"
#include "platform/capture_backend.h"
#include "toflib/DSCapture.h"
#include "toflib/EventFlag.h"
#include "toflib/FrameQueue.h"
#include "toflib/StreamIo.h"

namespace krel::toflib {

// The streaming object behind a toflib context: owns the capture component,
// the format list, the expected frame size, the state machine and the frame
// queue. Frames arrive on the capture thread through frame_grabber; the
// worker thread (run_worker) only waits for state changes.
//
// The state-changing operations are called from one controlling thread at
// a time; frame_grabber and take_latest_frame may run concurrently with them.
class Fx3Io final : public StreamIo {
public:
    enum State : int32_t {
        Ended = 0,
        Idle = 1,
        Streaming = 3,
        Terminating = 4,
        Test = 5,
    };
    static constexpr int32_t kWakeBit = 1;

    Fx3Io();
    ~Fx3Io() override;

    void set_frame_size(uint64_t size) override;
    uint64_t get_frame_size() override;
    std::optional<Frame> take_latest_frame() override;
    uint64_t get_queue_size() override;
    uint64_t frame_offset() override { return 0; }
    bool connect() override;
    uint8_t start() override;
    uint8_t start_test() override;
    uint8_t stop() override;
    uint8_t clear_queue() override;
    bool terminate() override;
    bool on_streaming() override { return false; }
    bool on_test() override { return false; }

    uint8_t set_format(uint8_t index);
    // Writes the low 8 bits of the number of formats and copies that many.
    int32_t get_formats(uint8_t* count, toflib_stream_format* formats) const;
    size_t format_count() const { return streaming_fmts_.size(); }
    void frame_grabber(const uint8_t* sample, int32_t length, const lirex::platform::FrameStamp& stamp = {});
    // The oldest queued frame, waiting up to `wait` for one.
    std::optional<Frame> take_next_frame(std::chrono::milliseconds wait);
    void run_worker();

    // Whether the bridge went away since the last connect: its stream has
    // ended, frame waits return at once, and only a new connect (once the
    // bridge is back) can start a stream again.
    bool bridge_lost() const { return bridge_lost_.load(); }

    State state() const { return static_cast<State>(state_.load()); }
    DSCapture& capture() { return capture_; }
    const FrameQueue& queue() const { return queue_; }

private:
    uint8_t start_in(State target, const char* name, const char* message);
    void stream_ended(int error);

    std::atomic<int32_t> state_{Idle};
    EventFlag wake_;
    FrameQueue queue_;
    std::atomic<uint64_t> frame_size_bytes_{0};
    std::atomic<bool> bridge_lost_{false};
    std::vector<toflib_stream_format> streaming_fmts_;
    std::vector<lirex::platform::Guid> subtypes_;
    // Last: destroyed first, so the capture thread is joined before the
    // queue it pushes into goes away.
    DSCapture capture_;
};

}  // namespace krel::toflib
