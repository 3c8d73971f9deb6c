/*
 * Links the capture device to the readers of its frames. connect opens the bridge and reads its
 * formats; set_format picks one, fixes the frame size and starts the stream. frame_grabber then
 * queues samples on the capture thread, and the take calls remove them. state_ decides which
 * operations are accepted, and wake_ makes the worker look at it again; the worker itself handles
 * no frames.
 */
#include "toflib/Fx3Io.h"

#include <new>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/console_logger.h"
#include "platform/time_limits.h"

namespace krel::toflib {
namespace {

// Every message goes to the library's own "console" logger.
template <typename... Args>
void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args)
{
    krel::console_logger()->log(level, format, std::forward<Args>(args)...);
}

}  // namespace

Fx3Io::Fx3Io()
{
    capture_.set_frame_sink(
        [this](const uint8_t* sample, int32_t length, const lirex::platform::FrameStamp& stamp) {
            frame_grabber(sample, length, stamp);
        });
    // The queue outlives the device: the destructor releases the device first.
    capture_.set_backlog([this] { return queue_.size(); });
    capture_.set_stream_end_sink([this](int error) { stream_ended(error); });
}

void Fx3Io::stream_ended(int error)
{
    if (error == 0) {
        // The source has no more frames (a recording played to its end):
        // the frames queued are still taken, then waits end at once.
        queue_.end();
        return;
    }
    log(spdlog::level::err, "{}(): <ERROR>: the video bridge's stream ended ({}); connect again once it is back\n",
        "krel::toflib::Fx3Io::stream_ended", error);
    // The flag is set before end() wakes the readers, so a reader that wakes without a frame
    // already finds the bridge marked as lost.
    bridge_lost_.store(true);
    queue_.end();
}

Fx3Io::~Fx3Io()
{
    // The capture thread has to be gone first, or it could push another frame after the clear.
    capture_.ReleaseAll();
    queue_.clear();
}

void Fx3Io::set_frame_size(uint64_t size) { frame_size_bytes_.store(size); }

uint64_t Fx3Io::get_frame_size() { return frame_size_bytes_.load(); }

std::optional<Frame> Fx3Io::take_latest_frame()
{
    return queue_.take_latest(lirex::limits::ms(lirex::limits::time_limits().frame_wait_ms));
}

std::optional<Frame> Fx3Io::take_next_frame(std::chrono::milliseconds wait) { return queue_.take(wait); }

uint64_t Fx3Io::get_queue_size() { return queue_.size(); }

// Returns true on failure and false on success, unlike start and stop, which return TOFLIB codes.
bool Fx3Io::connect()
{
    constexpr const char* kName = "krel::toflib::Fx3Io::connect";
    const HRESULT init = capture_.Init();
    // Init released the earlier graph and joined its capture thread, so
    // no end of an old stream can arrive after this.
    bridge_lost_.store(false);
    queue_.resume();
    if (failed(init)) {
        log(spdlog::level::err, "{}(): <ERROR>: Init() = {}\n", kName, init);
        return true;
    }
    // Fills both lists in step, so one index serves the two. If the query fails, the capture
    // component has closed the device and another connect is needed.
    const HRESULT query = capture_.QueryStreamFormats(streaming_fmts_, subtypes_);
    if (failed(query)) {
        log(spdlog::level::err, "{}(): <ERROR>: QueryStreamFormat() = {}\n", kName, query);
        return true;
    }
    log(spdlog::level::info, "{}(): <INFO>: QueryStreamFormat() = {}, size: {}\n", kName, query,
        streaming_fmts_.size());
    for (size_t n = 0; n < streaming_fmts_.size(); ++n) {
        const auto i = static_cast<uint8_t>(n);
        const toflib_stream_format& f = streaming_fmts_[n];
        log(spdlog::level::debug, "\n{}(): <INFO> Requested Streaming parameters:\n", kName);
        log(spdlog::level::debug, "<INFO> streaming_fmts[{}].GUID = 0x{:x}\n\n", i,
            lirex::platform::guid_first_field(subtypes_[n]));
        log(spdlog::level::debug, "<INFO> streaming_fmts[{}].FrameWidth = {}\n", i, f.FrameWidth);
        log(spdlog::level::debug, "<INFO> streaming_fmts[{}].FrameHeight ={}\n", i, f.FrameHeight);
        log(spdlog::level::debug, "<INFO> streaming_fmts[{}].PixelBitCount = {}\n", i,
            f.PixelBitCount);
        log(spdlog::level::debug, "<INFO> streaming_fmts[{}].AvgTimePerFrame = {}\n", i,
            f.AvgTimePerFrame);
        log(spdlog::level::debug, "\n");
    }
    state_.exchange(Idle);
    return false;
}

uint8_t Fx3Io::start_in(State target, const char* name, const char* message)
{
    if (state_.load() != Idle) {
        return TOFLIB_INVALID_STATE;
    }
    if (bridge_lost_.load()) {
        log(spdlog::level::err, "{}(): <ERROR>: the video bridge is gone\n", name);
        return TOFLIB_ERROR;
    }
    log(spdlog::level::debug, "{}", message);
    // The stream starts before the state changes, so a failed Run leaves the state at Idle and
    // start can be called again. Frames that arrive in between are still queued, since
    // frame_grabber does not look at the state.
    const HRESULT hr = capture_.Run();
    if (failed(hr)) {
        log(spdlog::level::err, "{}(): <ERROR>: Run() = {}\n", name, hr);
        return TOFLIB_ERROR;
    }
    queue_.resume();  // after a source that ran out of frames
    // The new state must be stored before the wake bit is set, so that the woken worker reads it
    // and not the old one.
    state_.exchange(target);
    wake_.set(kWakeBit);
    return TOFLIB_OK;
}

uint8_t Fx3Io::start() { return start_in(Streaming, "krel::toflib::Fx3Io::start", "Going to resync"); }

uint8_t Fx3Io::start_test()
{
    return start_in(Test, "krel::toflib::Fx3Io::start_test", "Going to test");
}

uint8_t Fx3Io::stop()
{
    const int32_t current = state_.load();
    if (current != Streaming && current != Test) {
        return TOFLIB_INVALID_STATE;
    }
    if (failed(capture_.Stop())) {
        return TOFLIB_ERROR;
    }
    // clear_queue accepts only Idle or Ended, so the state has to change first; otherwise the
    // frames of the stopped stream would stay queued.
    state_.exchange(Idle);
    log(spdlog::level::debug, "Stop called. Going to IDLE");
    clear_queue();
    return TOFLIB_OK;
}

uint8_t Fx3Io::clear_queue()
{
    const int32_t current = state_.load();
    if (current != Ended && current != Idle) {
        return TOFLIB_INVALID_STATE;
    }
    queue_.clear();
    return TOFLIB_OK;
}

bool Fx3Io::terminate()
{
    log(spdlog::level::debug, "Fx3Io terminate called!");
    // No reader is left waiting on a queue that is about to go away: the
    // takes in progress end at once.
    queue_.end();
    queue_.clear();
    // Stored before the wake, because the worker checks for Terminating right after its wait; the
    // other way round it could miss the change and wait again.
    state_.exchange(Terminating);
    wake_.set(kWakeBit);
    return false;
}

uint8_t Fx3Io::set_format(uint8_t index)
{
    // The list is empty until a connect has filled it, so every index is refused before that.
    if (index >= streaming_fmts_.size()) {
        return TOFLIB_ERROR;
    }
    // Only a failed device stop ends the call. TOFLIB_INVALID_STATE passes, since it is the normal
    // answer when no stream is running, as on the first selection after connect.
    if (stop() == TOFLIB_ERROR) {
        return TOFLIB_ERROR;
    }
    const toflib_stream_format& f = streaming_fmts_[index];
    const HRESULT hr = capture_.SetStreamFormat(f, subtypes_[index]);
    if (failed(hr)) {
        log(spdlog::level::err, "{}(): <ERROR>: SetStreamFormat() = {}\n",
            "krel::toflib::Fx3Io::set_format", hr);
        return TOFLIB_ERROR;
    }
    // Bytes per pixel times the pixel count: 16 bits at 640 by 480 gives 2 * 640 * 480 = 614400.
    const uint32_t size = (f.PixelBitCount / 8) * f.FrameWidth * f.FrameHeight;
    // Stored before start, so that the first frame of the new stream is already measured against
    // the new size.
    frame_size_bytes_.store(size);
    log(spdlog::level::info, "<INFO> streaming_fmts selected: {}\n", index);
    log(spdlog::level::info, "<INFO> GUID = 0x{:x}\n\n",
        lirex::platform::guid_first_field(subtypes_[index]));
    log(spdlog::level::info, "<INFO> FrameWidth = {}\n", f.FrameWidth);
    log(spdlog::level::info, "<INFO> FrameHeight ={}\n", f.FrameHeight);
    log(spdlog::level::info, "<INFO> PixelBitCount = {}\n", f.PixelBitCount);
    log(spdlog::level::info, "<INFO> frame_size_bytes_: {}\n", frame_size_bytes_.load());
    return start() == TOFLIB_OK ? TOFLIB_OK : TOFLIB_ERROR;
}

int32_t Fx3Io::get_formats(uint8_t* count, toflib_stream_format* formats) const
{
    const auto n = static_cast<uint8_t>(streaming_fmts_.size());
    *count = n;
    // The array's size is not passed in, so the caller must provide room for all the records
    // copied, up to 255.
    std::copy_n(streaming_fmts_.begin(), n, formats);
    return TOFLIB_OK;
}

void Fx3Io::frame_grabber(const uint8_t* sample, int32_t length, const lirex::platform::FrameStamp& stamp)
{
    const uint64_t expected = frame_size_bytes_.load();
    // A negative length counts as zero bytes, which keeps the cast from turning it into a huge
    // unsigned size.
    const uint64_t got = length > 0 ? static_cast<uint64_t>(length) : 0;
    // A wrong size is logged, but the frame is still queued at the expected size. With 614400
    // expected and 600000 received, the last 14400 bytes are zero.
    if (got != expected) {
        log(spdlog::level::err, "{}(): <ERROR>: unexpected frame size of({}), expected {}\n",
            "krel::toflib::Fx3Io::frame_grabber", length, expected);
    }
    try {
        queue_.push(Frame(expected, sample, got, stamp));
    } catch (const std::bad_alloc&) {
        // A frame size the caller set beyond what memory holds: the sample
        // is dropped rather than ending the capture thread.
        log(spdlog::level::err, "{}(): <ERROR>: no memory for a frame of {} bytes\n",
            "krel::toflib::Fx3Io::frame_grabber", expected);
    }
}

void Fx3Io::run_worker()
{
    log(spdlog::level::debug, "starting worker thread");
    for (;;) {
        // The state is read afresh on each pass, so several wakes that merge into one still lead
        // to the latest state.
        switch (state_.load()) {
        case Streaming:
            // stop sets no wake bit, so after a stop the worker stays in this wait until the next
            // start or terminate.
            wake_.wait(kWakeBit);
            on_streaming();
            break;
        case Test:
            on_test();
            // The test state does not block; yielding keeps the loop from
            // starving the capture thread on a busy machine.
            std::this_thread::yield();
            break;
        // Covers Idle, and also Terminating when terminate ran before this loop began: the bit is
        // still set then, so the wait returns at once and the check below ends the loop.
        default:
            log(spdlog::level::debug, "waiting for event flag");
            wake_.wait(kWakeBit);
            break;
        }
        if (state_.load() == Terminating) {
            break;
        }
    }
    log(spdlog::level::debug, "worker thread terminate received, ending");
    // From here on clear_queue is accepted again, which it is not while the state is Terminating.
    state_.exchange(Ended);
}

}  // namespace krel::toflib
