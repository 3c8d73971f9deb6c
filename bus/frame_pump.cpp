/*
 * Moves frames from a source to a sink on two threads joined by a one-slot mailbox, so a slow sink
 * costs frames instead of holding up acquisition. The acquisition loop thins frames to the maximum
 * rate before handing them over; the publishing loop drains the mailbox and times each write. A
 * source that ends, a reached frame limit or stop() closes the mailbox, and the publishing loop
 * then marks the pump finished on its way out.
 */
#include "bus/frame_pump.h"

#include <time.h>

namespace lirex::bus {
namespace {

uint64_t thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Clamped at zero, since a negative span would wrap to a huge value in the unsigned totals.
uint64_t span_ns(int64_t from, int64_t to)
{
    return to > from ? static_cast<uint64_t>(to - from) : 0;
}

}  // namespace

FramePump::FramePump(FrameSource& source, FrameSink& sink, PumpOptions options)
    : source_(source), sink_(sink), options_(options)
{
}

FramePump::~FramePump()
{
    stop();
}

void FramePump::start()
{
    // A pump runs once: after stop(), even one made before any start, this does nothing.
    if (state_ != State::Idle) {
        return;
    }
    state_ = State::Running;
    publishing_ = std::thread([this] { publish_loop(); });
    acquisition_ = std::thread([this] { acquire_loop(); });
}

void FramePump::stop()
{
    if (state_ != State::Running) {
        state_ = State::Stopped;
        return;
    }
    // Acquisition is joined before the mailbox closes, so a frame it was still handing over gets
    // published; the join can last until the source's current next() returns. Without the close,
    // the publisher would wait in take() forever. A pump that finished by itself is still Running
    // here and has its threads joined the same way.
    stopping_ = true;
    acquisition_.join();
    mailbox_.close();
    publishing_.join();
    state_ = State::Stopped;
}

bool FramePump::wait_finished(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(finish_mutex_);
    return finished_cv_.wait_for(lock, timeout, [this] { return finished_; });
}

PumpStats FramePump::stats() const
{
    PumpStats s;
    s.acquired = acquired_;
    s.published = published_;
    s.failed = failed_;
    s.dropped = dropped_;
    s.skipped = skipped_;
    s.queue_dropped = queue_dropped_;
    s.acquire_cpu_ns = acquire_cpu_ns_;
    s.publish_cpu_ns = publish_cpu_ns_;
    s.timed = timed_;
    s.queue_ns = queue_ns_;
    s.convert_ns = convert_ns_;
    s.handoff_ns = handoff_ns_;
    s.write_ns = write_ns_;
    return s;
}

std::string FramePump::error() const
{
    std::lock_guard lock(finish_mutex_);
    return error_;
}

void FramePump::finish()
{
    {
        // Set under the lock so that a waiter cannot miss the change between testing the flag and
        // going to sleep.
        std::lock_guard lock(finish_mutex_);
        finished_ = true;
    }
    finished_cv_.notify_all();
}

// A frame is due once a period has passed since the last one admitted; a
// quarter period of slack keeps capture jitter from skipping a frame that
// is due, and a gap longer than a period starts the schedule afresh.
bool FramePump::rate_admits(int64_t monotonic_ns)
{
    // At 10 Hz the period is 100 ms and the slack 25 ms. A frame at 0 makes 100 due; one at 70 is
    // skipped, one at 80 passes and moves the due time to 200, not 180, which holds the average
    // rate. After a gap, a frame at 350 sets it to 450.
    if (options_.max_rate_hz <= 0) {
        return true;
    }
    const auto period = static_cast<int64_t>(1e9 / options_.max_rate_hz);
    if (rate_started_ && monotonic_ns < next_due_ns_ - period / 4) {
        return false;
    }
    next_due_ns_ = rate_started_ ? next_due_ns_ + period : monotonic_ns + period;
    if (next_due_ns_ <= monotonic_ns) {
        next_due_ns_ = monotonic_ns + period;
    }
    rate_started_ = true;
    return true;
}

void FramePump::acquire_loop()
{
    while (!stopping_) {
        std::shared_ptr<BusFrame> frame;
        const uint64_t cpu_before = thread_cpu_ns();
        const FrameSource::Result result = source_.next(options_.acquire_timeout, frame, sink_.wanted());
        acquire_cpu_ns_ += thread_cpu_ns() - cpu_before;
        if (result == FrameSource::Result::Timeout) {
            continue;
        }
        if (result == FrameSource::Result::Ended || !frame) {
            {
                // Stored before the close: the publisher can only finish after that, so the error
                // is in place once wait_finished() reports the end of the source.
                std::lock_guard lock(finish_mutex_);
                error_ = source_.error();
            }
            mailbox_.close();
            return;
        }
        const int64_t ready_ns = monotonic_ns();
        ++acquired_;
        queue_dropped_ += frame->dropped_before;
        // Frames without a hand-over time stay out of these sums; timed_ counts the ones included,
        // for averaging.
        if (frame->taken_ns != 0) {
            ++timed_;
            queue_ns_ += span_ns(frame->monotonic_ns, frame->taken_ns);
            convert_ns_ += span_ns(frame->taken_ns, ready_ns);
        }
        if (!rate_admits(frame->monotonic_ns)) {
            ++skipped_;
            continue;
        }
        // Stamped before put(), which takes the frame away.
        frame->handed_ns = monotonic_ns();
        if (mailbox_.put(std::move(frame))) {
            ++dropped_;
        }
    }
}

void FramePump::publish_loop()
{
    uint64_t handed = 0;
    while (auto frame = mailbox_.take()) {
        const int64_t start_ns = monotonic_ns();
        handoff_ns_ += span_ns((*frame)->handed_ns, start_ns);
        const uint64_t cpu_before = thread_cpu_ns();
        const bool ok = sink_.publish(**frame);
        publish_cpu_ns_ += thread_cpu_ns() - cpu_before;
        write_ns_ += span_ns(start_ns, monotonic_ns());
        ++(ok ? published_ : failed_);
        // Failed writes count toward the limit too: with a limit of 5 and 2 failures, 3 frames are
        // published.
        ++handed;
        if (options_.frame_limit != 0 && handed >= options_.frame_limit) {
            // The acquisition thread sees the flag at its next frame or
            // timeout; what it puts meanwhile is discarded.
            stopping_ = true;
            mailbox_.close();
            break;
        }
    }
    finish();
}

}  // namespace lirex::bus
