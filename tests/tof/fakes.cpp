/*
 * Scripted functions for the device-command and streaming calls, gathered into two tables that
 * control_link() and stream_library() hand out. A test writes results and data through module()
 * and stream(), runs code against the tables, then reads back the counters, pokes and selected
 * formats from the same two objects. Command calls need a non-null handle, while streaming calls
 * need the context that create() gives out. The globals have no lock, so a test must not change
 * them while another thread is calling a fake.
 */
#include "fakes.h"

#include <algorithm>

namespace krel::toflib::fake {
namespace {

ModuleState g_module;
StreamState g_stream;
// Only the address of this byte matters. It serves as the one context value that valid() accepts,
// and it stays the same across reset().
char g_context_token;

toflib_context* token() { return reinterpret_cast<toflib_context*>(&g_context_token); }
bool valid(toflib_context* ctx) { return ctx == token(); }

// The blob is copied whole and the incoming *size is not read, so data must have room for all of
// it. A non-zero calibration_size_reported changes only the size told to the caller: a 60-byte
// blob with 100 set there still copies 60 bytes but reports 100.
LIREX_RC get_cal_data(void* handle, uint32_t* size, uint8_t* data)
{
    if (handle == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    if (g_module.calibration_result != LIREX_RC_SUCCESS) {
        return g_module.calibration_result;
    }
    std::copy(g_module.calibration.begin(), g_module.calibration.end(), data);
    *size = g_module.calibration_size_reported != 0 ? g_module.calibration_size_reported
                                                     : static_cast<uint32_t>(g_module.calibration.size());
    return LIREX_RC_SUCCESS;
}
LIREX_RC get_pulsing(void* handle, Lirex_TofPulsingConfig* config, uint32_t)
{
    if (handle == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *config = g_module.pulsing;
    // The config is filled in even when this result is a failure, unlike get_cal_data, which
    // returns before touching its outputs.
    return g_module.pulsing_result;
}
LIREX_RC get_format(void* handle, uint32_t* format, uint32_t)
{
    if (handle == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    *format = g_module.data_format;
    return g_module.format_result;
}
LIREX_RC spi_peek(void* handle, uint32_t device, uint16_t address, uint8_t count, uint8_t* data)
{
    // One single-byte register is modelled; a request for another device, address or count is
    // refused before any state changes.
    if (handle == nullptr || device != 4 || address != 27 || count != 1) {
        return LIREX_RC_INVALID_ARG;
    }
    data[0] = g_module.spi_register;
    return g_module.peek_result;
}
LIREX_RC spi_poke(void* handle, uint32_t device, uint16_t address, uint8_t count, const uint8_t* data)
{
    if (handle == nullptr || device != 4 || address != 27 || count != 1) {
        return LIREX_RC_INVALID_ARG;
    }
    // A scripted failure leaves both the register and the history as they were, so pokes lists
    // only writes that took effect and a later spi_peek still reads the old value.
    if (g_module.poke_result == LIREX_RC_SUCCESS) {
        g_module.spi_register = data[0];
        g_module.pokes.push_back(data[0]);
    }
    return g_module.poke_result;
}

int32_t create(toflib_context** out)
{
    // Counted before the result is checked, so failed attempts show up in creates too.
    ++g_stream.creates;
    if (g_stream.create_result != TOFLIB_OK) {
        return g_stream.create_result;
    }
    *out = token();
    return TOFLIB_OK;
}
int32_t destroy(toflib_context* ctx)
{
    if (!valid(ctx)) {
        return TOFLIB_ERROR;
    }
    ++g_stream.destroys;
    return g_stream.destroy_result;
}
int32_t connect(toflib_context* ctx, int32_t* type)
{
    if (!valid(ctx)) {
        return TOFLIB_ERROR;
    }
    ++g_stream.connects;
    if (g_stream.connect_result == TOFLIB_OK) {
        *type = g_stream.connection_type;
    }
    return g_stream.connect_result;
}
int32_t disconnect(toflib_context* ctx)
{
    if (!valid(ctx)) {
        return TOFLIB_ERROR;
    }
    ++g_stream.disconnects;
    return g_stream.disconnect_result;
}
int32_t get_frame_size(toflib_context* ctx, int32_t* size)
{
    // frame_size is 64 bits wide, so a test can set a size that the 32-bit output cannot carry;
    // that gives an error instead of a truncated number.
    if (!valid(ctx) || g_stream.frame_size > INT32_MAX) {
        return TOFLIB_ERROR;
    }
    *size = static_cast<int32_t>(g_stream.frame_size);
    return TOFLIB_OK;
}
int32_t set_frame_size(toflib_context* ctx, int32_t size)
{
    if (!valid(ctx) || size < 0) {
        return TOFLIB_ERROR;
    }
    if (g_stream.set_frame_size_result == TOFLIB_OK) {
        g_stream.frame_size = size;
    }
    return g_stream.set_frame_size_result;
}
int32_t get_queue_size(toflib_context* ctx, int32_t* size)
{
    if (!valid(ctx)) {
        return TOFLIB_ERROR;
    }
    *size = g_stream.queue_size;
    // A negative queue_size is how a test makes this call fail; the value is written out either
    // way.
    return g_stream.queue_size < 0 ? TOFLIB_ERROR : TOFLIB_OK;
}
int32_t get_formats(toflib_context* ctx, uint8_t* count, toflib_stream_format* formats)
{
    if (!valid(ctx)) {
        return TOFLIB_ERROR;
    }
    if (g_stream.formats_result != TOFLIB_OK) {
        return g_stream.formats_result;
    }
    *count = static_cast<uint8_t>(g_stream.formats.size());
    std::copy(g_stream.formats.begin(), g_stream.formats.end(), formats);
    return TOFLIB_OK;
}
int32_t set_format(toflib_context* ctx, uint8_t index)
{
    if (!valid(ctx) || index >= g_stream.formats.size()) {
        return TOFLIB_ERROR;
    }
    if (g_stream.set_format_result == TOFLIB_OK) {
        g_stream.selected.push_back(index);
        const toflib_stream_format& f = g_stream.formats[index];
        // Selecting a format also sets the size that get_frame_size reports, replacing an earlier
        // set_frame_size. At 32 bits per pixel, 480 x 180 gives 4 * 480 * 180 = 345,600 bytes. The
        // product is taken in 64 bits, so large dimensions do not overflow an int.
        g_stream.frame_size = int64_t{f.PixelBitCount / 8} * f.FrameWidth * f.FrameHeight;
    }
    return g_stream.set_format_result;
}
int32_t start(toflib_context* ctx)
{
    if (!valid(ctx)) {
        return TOFLIB_ERROR;
    }
    ++g_stream.starts;
    return g_stream.start_result;
}
int32_t stop(toflib_context* ctx)
{
    if (!valid(ctx)) {
        return TOFLIB_ERROR;
    }
    ++g_stream.stops;
    return g_stream.stop_result;
}
int32_t get_frame(toflib_context* ctx, void* buffer)
{
    if (!valid(ctx) || buffer == nullptr) {
        return TOFLIB_ERROR;
    }
    // A scripted error comes before the queue is touched, so the waiting frame is still there once
    // the result is set back to TOFLIB_OK.
    if (g_stream.get_frame_result != TOFLIB_OK) {
        return g_stream.get_frame_result;
    }
    if (g_stream.frames.empty()) {
        return TOFLIB_OK;
    }
    const std::vector<uint8_t> frame = std::move(g_stream.frames.front());
    g_stream.frames.pop_front();
    ++g_stream.frames_taken;
    // Checked before the copy, so a frame too long for the guarded buffer sets a flag the test can
    // read instead of writing past the end. The frame is used up and counted all the same. Other
    // buffers are not measured and must be large enough.
    if (buffer == g_stream.guarded_buffer && frame.size() > g_stream.guarded_bytes) {
        g_stream.overrun = true;
        return TOFLIB_OK;
    }
    std::memcpy(buffer, frame.data(), frame.size());
    return TOFLIB_OK;
}

// The same frames, with a stamp that counts them.
std::optional<Frame> take_next(toflib_context* ctx, std::chrono::milliseconds)
{
    // The timeout is ignored: an empty queue returns nothing at once. get_frame_result has no
    // effect on this path.
    if (!valid(ctx) || g_stream.frames.empty()) {
        return std::nullopt;
    }
    const std::vector<uint8_t> bytes = std::move(g_stream.frames.front());
    g_stream.frames.pop_front();
    // The counter is shared with get_frame, so frames taken there advance the numbers here. From a
    // fresh state the first frame gets number 0 and time 1,000,000, the second 1 and 2,000,000.
    const uint64_t n = static_cast<uint64_t>(g_stream.frames_taken++);
    return Frame(bytes.size(), bytes.data(), bytes.size(),
                 lirex::platform::FrameStamp{n, 1'000'000 * static_cast<int64_t>(n + 1), 0});
}

const ControlLink kControl{get_cal_data, get_pulsing, get_format, spi_peek, spi_poke};
// Entries are matched by position. destroy, disconnect, start and stop have the same signature, so
// swapping two of them would still compile.
const StreamLibrary kStream{create,         destroy,    connect,    disconnect, get_frame_size, set_frame_size,
                            get_queue_size, get_formats, set_format, start,      stop,           get_frame,
                            take_next};

}  // namespace

ModuleState& module() { return g_module; }
StreamState& stream() { return g_stream; }
const ControlLink& control_link() { return kControl; }
// Any non-null pointer would pass the fakes' handle check; none of them reads through it.
void* channel() { return &g_module; }
const StreamLibrary& stream_library() { return kStream; }
void reset()
{
    g_module = ModuleState{};
    g_stream = StreamState{};
}

}  // namespace krel::toflib::fake
