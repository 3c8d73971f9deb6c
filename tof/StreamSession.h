#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "base/zeroed_pages.h"
#include "lirex/lirex.h"
#include "lirex/toflib.h"
#include "tof/frame_limits.h"
#include "tof/stream_library.h"
#include "toflib/Frame.h"

namespace krel::toflib {

// The pipeline's side of the streaming library: the streaming context
// (owned, destroyed by its deleter), the bridge's formats with the layouts
// derived from them, the expected frame sizes, and frame taking into the
// one raw frame buffer.
//
// Control (connect, close, format selection, start and stop) is serialised
// by one lock. Takes hold the context lock shared, so a take that waits for
// a frame holds up neither a stop nor another take; the acquisitions into
// the frame buffer are serialised by the buffer lock. A close wakes a take
// that waits (which returns -10), takes the context lock exclusively once
// the takes have left, and only then destroys the context.
class StreamSession {
public:
    enum class State {
        Disconnected,  // no streaming context: before a connect, after a close
        Connected,     // context created and connected, formats read
        Closing,       // a close is ending the takes; they return -10
        Closed,        // shut down for good with the library; takes return -10
    };

    explicit StreamSession(const StreamLibrary& stream, BridgeBinding binding = {});
    ~StreamSession();
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    State state() const { return state_.load(std::memory_order_acquire); }
    // Connected and streaming can go on: false also once the bridge went
    // away (the context can stream no more; a close releases it).
    bool connected() const;
    // Connected, but the bridge went away.
    bool lost() const;
    // 1 before a connect, then the type the streaming library reported.
    uint32_t connection_type() const { return connection_type_.load(std::memory_order_relaxed); }

    // Creates and connects the context and reads up to 16 formats, deriving
    // pulses with bytes_per_pixel: 0 (also when connected already), -7, -10,
    // -6; -10 after close().
    LIREX_RC connect(uint8_t bytes_per_pixel);
    // 0, 2 (disconnect failed; the context is kept for a later close or
    // the destructor) or -8 (destroy failed); 0 without a context. A
    // connect may follow.
    LIREX_RC close();
    // The same, and the session stays closed: connects return -10.
    LIREX_RC shut_down();

    // Start (true) or stop: 3 when not connected, 10 when refused.
    LIREX_RC run(bool start);
    // Stop without the connection test: -1 when the library refuses.
    LIREX_RC stop();
    // Selects format `index`: 3 when not connected, -6 for an index beyond
    // the formats, -1 when refused.
    LIREX_RC select_format(uint8_t index);
    // Selects, in order, every format of `pulses` derived pulses (the last
    // stays selected): -1 at the first refusal; *selected says whether any
    // matched.
    LIREX_RC select_formats_of(uint32_t pulses, bool* selected);
    // The derived pulses of format `index`: 3 when not connected, -6 beyond
    // the formats.
    LIREX_RC derived_pulses(uint8_t index, uint32_t* pulses) const;
    // 3 when not connected.
    LIREX_RC formats(uint8_t* count, Lirex_StreamingFormatInfo* out) const;
    // 3 when not connected, 10 when the library refuses.
    LIREX_RC queued_frames(int32_t* count) const;
    // Sets the expected frame size when connected: false when refused.
    bool set_frame_size(uint32_t bytes);

    // Takes `count` frames into the frame buffer, each handed to `convert`
    // with its index: 0; 10 when the library gives no frame; -10 when the
    // session was closed before or during the take. All under the frame
    // lock, so one acquisition at a time uses the buffer.
    LIREX_RC acquire(int32_t count, const std::function<void(int32_t, const uint16_t*)>& convert);

    // The oldest queued frame with its stamp, waiting up to `wait`; none
    // when none came or the session is not connected or was closed.
    std::optional<Frame> take_next(std::chrono::milliseconds wait);

    // The raw frame buffer, for inspection by a single thread (tests).
    uint16_t* frame_buffer() { return frame_buffer_.data(); }

private:
    struct ContextDeleter {
        const StreamLibrary* stream;
        void operator()(toflib_context* context) const { static_cast<void>(stream->destroy(context)); }
    };
    using ContextPtr = std::unique_ptr<toflib_context, ContextDeleter>;

    LIREX_RC end(State after);
    // With the control lock or the context lock held, so the context stays.
    bool connected_held() const { return state() == State::Connected; }
    bool lost_held() const
    {
        return connected_held() && stream_.lost != nullptr && stream_.lost(context_.get());
    }
    bool ending() const
    {
        const State now = state();
        return now == State::Closing || now == State::Closed;
    }
    LIREX_RC take_frame();
    void note_frame_size();

    const StreamLibrary& stream_;
    const BridgeBinding binding_;  // which bridge every connect opens
    mutable std::mutex control_mutex_;
    mutable std::shared_mutex context_mutex_;
    std::mutex buffer_mutex_;
    std::atomic<State> state_{State::Disconnected};
    // Changed under the control lock and the context lock; read under
    // either.
    ContextPtr context_;
    std::atomic<uint32_t> connection_type_{1};
    uint8_t format_count_ = 0;
    toflib_stream_format stream_formats_[kMaxStreamFormats] = {};
    Lirex_StreamingFormatInfo derived_formats_[kMaxStreamFormats] = {};
    // Frames queued under an earlier, larger expected size come out in that
    // size; the largest seen decides whether a frame is taken in place or
    // through `oversize_frame_` and cut to the frame buffer.
    std::atomic<uint64_t> largest_frame_bytes_{0};
    // A frame's worth of pages, faulted in by the first frame taken.
    ZeroedPages<uint16_t> frame_buffer_{kFrameBufferBytes / 2};
    std::vector<unsigned char> oversize_frame_;
};

}  // namespace krel::toflib
