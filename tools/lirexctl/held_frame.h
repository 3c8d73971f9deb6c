#pragma once

#include <cstdint>
#include <string>

#include "lirex/lirex.h"
#include "tool_error.h"

namespace lirexctl {

// One frame of the running stream, held until the object ends; every file
// or statistic of one step comes from it.
class HeldFrame {
public:
    // Waits at most timeout_ms. False when no frame came in time, or when
    // the stream has ended (a recording played to its end: ended() says
    // so); throws a ToolError for any other failure.
    bool take(uint32_t timeout_ms)
    {
        release();
        const int32_t rc = Lirex_AcquireFrame(nullptr, timeout_ms, &frame_);
        if (rc == LIREX_RC_TIMEOUT)
            return false;
        if (rc == LIREX_RC_END_OF_STREAM) {
            ended_ = true;
            return false;
        }
        check_rc("taking a frame", rc);
        check_rc("reading the frame's information", Lirex_FrameGetInfo(frame_, &info_));
        return true;
    }
    ~HeldFrame() { release(); }
    HeldFrame() = default;
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;

    const Lirex_Frame* get() const { return frame_; }
    bool ended() const { return ended_; }
    const Lirex_FrameInfo& info() const { return info_; }

private:
    void release()
    {
        Lirex_ReleaseFrame(frame_);
        frame_ = nullptr;
    }

    Lirex_Frame* frame_ = nullptr;
    Lirex_FrameInfo info_{};
    bool ended_ = false;
};

// What the sequence numbers of consecutive frames say: frames the host
// queue dropped (the reader fell behind) and frames missing before the host
// saw them (gaps the queue does not account for). The first frame only sets
// the starting point.
class SequenceWatch {
public:
    void add(const Lirex_FrameInfo& info)
    {
        if (seen_) {
            dropped_ += info.droppedBefore;
            const uint64_t step = info.sequence > last_ ? info.sequence - last_ : 1;
            if (info.sequence <= last_) {
                ++restarts_;  // the stream started again and numbers from 0
            } else if (step - 1 > info.droppedBefore) {
                missing_ += step - 1 - info.droppedBefore;
            }
        }
        seen_ = true;
        last_ = info.sequence;
    }
    uint64_t dropped() const { return dropped_; }
    uint64_t missing() const { return missing_; }
    uint64_t restarts() const { return restarts_; }

private:
    bool seen_ = false;
    uint64_t last_ = 0;
    uint64_t dropped_ = 0;
    uint64_t missing_ = 0;
    uint64_t restarts_ = 0;
};

}  // namespace lirexctl
