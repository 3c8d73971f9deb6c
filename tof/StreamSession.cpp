/*
 * Drives one streaming context through connect, format selection, frame taking and close. Control
 * calls run one at a time under the control lock, while takes hold the context lock shared for as
 * long as they wait. A close therefore marks the state first, has the library disconnect to wake
 * the waiting takes, and only then asks for the exclusive lock. The largest frame size seen links
 * the two sides: format and size changes raise it, and each take uses it to choose a buffer big
 * enough for the library's write.
 */
#include "tof/StreamSession.h"

#include <algorithm>
#include <cstring>

namespace krel::toflib {
namespace {

// The highest value the uint8_t count can take, so the array passed to get_formats covers any
// count that comes back.
constexpr uint8_t kMaxFormatsReported = 255;

}  // namespace

// The session keeps a reference to the library table, and the deleter a pointer to it, so the
// table must outlive the session.
StreamSession::StreamSession(const StreamLibrary& stream, BridgeBinding binding)
    : stream_(stream), binding_(std::move(binding)), context_(nullptr, ContextDeleter{&stream})
{
}

// If the disconnect fails here, the context stays in context_ and its deleter destroys it along
// with the members.
StreamSession::~StreamSession() { static_cast<void>(shut_down()); }

bool StreamSession::connected() const
{
    // Holding the lock shared keeps the context from being released while the library is asked
    // whether the link is lost.
    std::shared_lock shared(context_mutex_);
    return connected_held() && !lost_held();
}

bool StreamSession::lost() const
{
    std::shared_lock shared(context_mutex_);
    return lost_held();
}

LIREX_RC StreamSession::connect(uint8_t bytes_per_pixel)
{
    std::lock_guard control(control_mutex_);
    switch (state()) {
    case State::Connected:
        return LIREX_RC_SUCCESS;  // one streaming context per session
    case State::Closing:
    case State::Closed:
        return LIREX_RC_NOT_CONNECTED;
    case State::Disconnected:
        break;
    }
    toflib_context* created = nullptr;
    if (stream_.create(&created) == TOFLIB_ERROR || created == nullptr) {
        return LIREX_RC_STREAM_CREATE_FAILED;
    }
    // From here on each early return destroys the context through its deleter.
    ContextPtr context(created, ContextDeleter{&stream_});
    if (stream_.bind != nullptr) {
        stream_.bind(context.get(), binding_);
    }
    int32_t type = 0;
    if (stream_.connect(context.get(), &type) == TOFLIB_ERROR) {
        static_cast<void>(stream_.disconnect(context.get()));
        return LIREX_RC_NOT_CONNECTED;
    }
    // The bridge may list up to 255 formats; the first 16 are kept.
    toflib_stream_format reported[kMaxFormatsReported] = {};
    uint8_t count = 0;
    if (stream_.get_formats(context.get(), &count, reported) == TOFLIB_ERROR) {
        static_cast<void>(stream_.disconnect(context.get()));
        return LIREX_RC_INVALID_ARG;
    }
    // Members are written only once every library call that can fail has succeeded, so a failed
    // connect leaves the earlier values in place.
    connection_type_.store(static_cast<uint32_t>(type), std::memory_order_relaxed);
    format_count_ = static_cast<uint8_t>(std::min<uint32_t>(count, kMaxStreamFormats));
    for (uint32_t i = 0; i < format_count_; ++i) {
        const toflib_stream_format& f = reported[i];
        stream_formats_[i] = f;
        // Pulses are the row's bytes divided by the bytes per pixel: 640 wide at 16 bits is 1280
        // bytes, and with 2 bytes per pixel that gives 640 pulses. The division is integral and
        // drops a remainder; bytes_per_pixel must not be 0.
        derived_formats_[i].pulses = f.FrameWidth * f.PixelBitCount / 8 / bytes_per_pixel;
        derived_formats_[i].lines = f.FrameHeight;
        derived_formats_[i].frameInterval = f.AvgTimePerFrame;
    }
    {
        // The control lock alone is not enough, because takes and connected() read context_ under
        // the context lock only.
        std::unique_lock exclusive(context_mutex_);
        context_ = std::move(context);
    }
    // Stored after the context is in place, so whoever sees Connected under either lock also finds
    // a context.
    state_.store(State::Connected, std::memory_order_release);
    note_frame_size();
    return LIREX_RC_SUCCESS;
}

LIREX_RC StreamSession::close() { return end(State::Disconnected); }

LIREX_RC StreamSession::shut_down() { return end(State::Closed); }

// Common path of close() and shut_down(); `after` is the state to settle in when the context is
// gone.
LIREX_RC StreamSession::end(State after)
{
    toflib_context* ending = nullptr;
    {
        std::lock_guard control(control_mutex_);
        if (!context_) {
            // A close() after shut_down() must not reopen the session: Closed stays Closed, and
            // only shut_down() may store it here.
            if (after == State::Closed || state() != State::Closed) {
                state_.store(after, std::memory_order_release);
            }
            return LIREX_RC_SUCCESS;
        }
        // Must come before the disconnect, so that a take woken by it finds ending() true and
        // reports the close instead of a time-out.
        state_.store(State::Closing, std::memory_order_release);
        // The disconnect ends the library's frame wait, so a take in
        // progress returns at once; a failed one leaves the context to a
        // later close or to the destructor, and the take ends at its limit.
        const bool disconnected = stream_.disconnect(context_.get()) != TOFLIB_ERROR;
        // Waits until every take has left. Asking for this before the disconnect would block for
        // as long as a take waits for its frame.
        std::unique_lock exclusive(context_mutex_);
        if (!disconnected) {
            // After a failed disconnect a close() goes back to Connected and can be tried again,
            // while a shut_down() stays Closed although the context is still held.
            state_.store(after == State::Closed ? State::Closed : State::Connected, std::memory_order_release);
            return LIREX_RC_STREAM_DISCONNECT_FAILED;
        }
        // Takes the pointer away from the deleter, so the destroy can run after both locks are
        // dropped. The session has given the context up by then, even if the destroy reports an
        // error.
        ending = context_.release();
        state_.store(after, std::memory_order_release);
    }
    // Outside the locks: destroying the capture joins its threads, and a
    // thread of the capture source may itself be asking for the queue.
    return stream_.destroy(ending) == TOFLIB_ERROR ? LIREX_RC_INCOMPLETE : LIREX_RC_SUCCESS;
}

LIREX_RC StreamSession::run(bool start)
{
    std::lock_guard control(control_mutex_);
    if (!connected_held()) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    const int32_t rc = start ? stream_.start(context_.get()) : stream_.stop(context_.get());
    return rc == TOFLIB_ERROR ? LIREX_RC_STREAM_CONTROL_FAILED : LIREX_RC_SUCCESS;
}

LIREX_RC StreamSession::stop()
{
    std::lock_guard control(control_mutex_);
    return stream_.stop(context_.get()) == TOFLIB_ERROR ? LIREX_RC_FAILURE : LIREX_RC_SUCCESS;
}

LIREX_RC StreamSession::select_format(uint8_t index)
{
    std::lock_guard control(control_mutex_);
    if (!connected_held()) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (index >= format_count_) {
        return LIREX_RC_INVALID_ARG;
    }
    if (stream_.set_format(context_.get(), index) == TOFLIB_ERROR) {
        return LIREX_RC_FAILURE;
    }
    // The new format may have larger frames, and takes must know that before they pick a buffer.
    note_frame_size();
    return LIREX_RC_SUCCESS;
}

LIREX_RC StreamSession::select_formats_of(uint32_t pulses, bool* selected)
{
    std::lock_guard control(control_mutex_);
    *selected = false;
    if (!connected_held()) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    // Does not stop at the first match. With pulses 640, 320, 640 and a request for 640, format 0
    // is set and then format 2, which stays. If the second call is refused, *selected is already
    // true from the first.
    for (uint32_t i = 0; i < format_count_; ++i) {
        if (derived_formats_[i].pulses != pulses) {
            continue;
        }
        if (stream_.set_format(context_.get(), static_cast<uint8_t>(i)) == TOFLIB_ERROR) {
            return LIREX_RC_FAILURE;
        }
        *selected = true;
        note_frame_size();
    }
    return LIREX_RC_SUCCESS;
}

LIREX_RC StreamSession::derived_pulses(uint8_t index, uint32_t* pulses) const
{
    std::lock_guard control(control_mutex_);
    if (!connected_held()) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (index >= format_count_) {
        return LIREX_RC_INVALID_ARG;
    }
    *pulses = derived_formats_[index].pulses;
    return LIREX_RC_SUCCESS;
}

LIREX_RC StreamSession::formats(uint8_t* count, Lirex_StreamingFormatInfo* out) const
{
    std::lock_guard control(control_mutex_);
    if (!connected_held()) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    *count = format_count_;
    std::copy_n(derived_formats_, format_count_, out);
    return LIREX_RC_SUCCESS;
}

LIREX_RC StreamSession::queued_frames(int32_t* count) const
{
    std::lock_guard control(control_mutex_);
    if (!connected_held() || lost_held()) {
        return LIREX_RC_NOT_INITIALIZED;
    }
    return stream_.get_queue_size(context_.get(), count) == TOFLIB_ERROR ? LIREX_RC_STREAM_CONTROL_FAILED
                                                                         : LIREX_RC_SUCCESS;
}

bool StreamSession::set_frame_size(uint32_t bytes)
{
    std::lock_guard control(control_mutex_);
    // Without a connection the size is dropped, not remembered for a later connect, and the call
    // still returns true.
    if (!connected_held()) {
        return true;
    }
    if (stream_.set_frame_size(context_.get(), static_cast<int32_t>(bytes)) == TOFLIB_ERROR) {
        return false;
    }
    // Reads the size back from the library instead of relying on `bytes`.
    note_frame_size();
    return true;
}

// Call with the control lock held, which keeps context_ in place.
void StreamSession::note_frame_size()
{
    int32_t size = 0;
    if (context_ && stream_.get_frame_size(context_.get(), &size) == TOFLIB_OK && size > 0) {
        uint64_t seen = largest_frame_bytes_.load(std::memory_order_relaxed);
        // Takes update this value without the control lock, hence the exchange loop. A failed
        // exchange reloads `seen`, so the loop ends once the stored value is at least `size`: with
        // 1000 stored, a size of 600 changes nothing.
        while (seen < static_cast<uint64_t>(size) &&
               !largest_frame_bytes_.compare_exchange_weak(seen, static_cast<uint64_t>(size))) {
        }
    }
}

// Runs under the buffer lock and the shared context lock, both taken by acquire(). On success the
// frame is in frame_buffer_, whichever way it got there.
LIREX_RC StreamSession::take_frame()
{
    toflib_context* context = context_.get();
    int32_t expected = 0;
    if (stream_.get_frame_size(context, &expected) == TOFLIB_ERROR) {
        // No size to bound the copy by (or no context): no frame.
        return LIREX_RC_STREAM_CONTROL_FAILED;
    }
    // The current size alone does not bound the write, since frames queued under an earlier,
    // larger size may still come out.
    uint64_t largest = largest_frame_bytes_.load(std::memory_order_relaxed);
    if (expected > 0 && static_cast<uint64_t>(expected) > largest) {
        largest = static_cast<uint64_t>(expected);
        largest_frame_bytes_.store(largest, std::memory_order_relaxed);
    }
    // A bridge that went away during the take hands out no frame: its link
    // is gone, as a command's is when the control link goes.
    const auto refused = [this] { return lost_held() ? LIREX_RC_NOT_CONNECTED : LIREX_RC_STREAM_CONTROL_FAILED; };
    if (stream_.take_latest != nullptr) {
        // No new frame within the wait is a time-out, never the previous
        // frame handed out again as if it were new.
        uint8_t* const frame = reinterpret_cast<uint8_t*>(frame_buffer_.data());
        // The library writes straight into the frame buffer only when the largest frame seen fits
        // it.
        uint8_t* target = largest <= frame_buffer_.bytes() ? frame : nullptr;
        if (target == nullptr) {
            if (oversize_frame_.size() < largest) {
                oversize_frame_.resize(largest);
            }
            target = oversize_frame_.data();
        }
        if (!stream_.take_latest(context, target)) {
            return lost_held() ? LIREX_RC_NOT_CONNECTED : LIREX_RC_TIMEOUT;
        }
        // Here the target is larger than the frame buffer, so reading bytes() from it stays in
        // range. With a 1000-byte buffer and a 1500-byte frame, the first 1000 bytes are kept.
        if (target != frame) {
            std::memcpy(frame, target, frame_buffer_.bytes());
        }
        return LIREX_RC_SUCCESS;
    }
    // Libraries without take_latest go through get_frame, which cannot tell a repeated frame from
    // a new one.
    if (largest <= frame_buffer_.bytes()) {
        return stream_.get_frame(context, frame_buffer_.data()) == TOFLIB_ERROR ? refused() : LIREX_RC_SUCCESS;
    }
    if (oversize_frame_.size() < largest) {
        oversize_frame_.resize(largest);
        // Starts from the current frame, so "no new frame" still repeats it.
        std::memcpy(oversize_frame_.data(), frame_buffer_.data(), frame_buffer_.bytes());
    }
    if (stream_.get_frame(context, oversize_frame_.data()) == TOFLIB_ERROR) {
        return refused();
    }
    std::memcpy(frame_buffer_.data(), oversize_frame_.data(), frame_buffer_.bytes());
    return LIREX_RC_SUCCESS;
}

std::optional<Frame> StreamSession::take_next(std::chrono::milliseconds wait)
{
    // Checked before the shared lock, so takes that keep coming do not hold
    // a close off the exclusive one.
    if (ending()) {
        return std::nullopt;
    }
    // Held through the whole wait. Only the context lock is needed, because the frame is returned
    // by value and the shared frame buffer is not touched.
    std::shared_lock shared(context_mutex_);
    if (!connected_held() || lost_held()) {
        return std::nullopt;
    }
    std::optional<Frame> frame = stream_.take_next(context_.get(), wait);
    // A frame that arrived while a close was starting is dropped too.
    if (ending()) {
        return std::nullopt;  // woken by the close
    }
    return frame;
}

LIREX_RC StreamSession::acquire(int32_t count, const std::function<void(int32_t, const uint16_t*)>& convert)
{
    // Taken before the context lock, so acquisitions queueing for the buffer do not hold off a
    // close.
    std::lock_guard buffer(buffer_mutex_);
    if (ending()) {
        return LIREX_RC_NOT_CONNECTED;
    }
    std::shared_lock shared(context_mutex_);
    // A count of 0 or less takes nothing and succeeds. When a later frame fails, the earlier ones
    // have already been passed to convert.
    for (int32_t i = 0; i < count; ++i) {
        if (ending()) {
            return LIREX_RC_NOT_CONNECTED;
        }
        const LIREX_RC rc = take_frame();
        // A close during the wait ended it without a frame: that, not a
        // time-out, is what the caller is told.
        if (ending()) {
            return LIREX_RC_NOT_CONNECTED;
        }
        if (rc != LIREX_RC_SUCCESS) {
            return rc;
        }
        // The pointer is good only during the call, as the next take overwrites the buffer.
        // convert runs with both locks held, so it must not call acquire() or close() on this
        // session.
        convert(i, frame_buffer_.data());
    }
    return LIREX_RC_SUCCESS;
}

}  // namespace krel::toflib
