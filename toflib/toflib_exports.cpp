// The toflib_ exports: argument checks, the context record, the worker
// thread and the frame-copy step; everything else is the streaming object's.
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include <spdlog/spdlog.h>

#include "lirex/toflib.h"
#include "toflib/Fx3Io.h"
#include "toflib/stream_frames.h"
#include "base/console_logger.h"

// The record behind the pointer the C callers hold. The worker runs inside io through a raw
// pointer, so it has to be joined before io is released. It is joinable from a successful connect
// until the matching disconnect.
struct toflib_context {
    std::shared_ptr<krel::toflib::Fx3Io> io;
    std::thread worker;
    // Read by frame takes while a disconnect on another thread clears it.
    std::atomic<bool> connected{false};
};

namespace krel::toflib {
namespace {

constexpr int32_t kConnectionTypeVideoBridge = 2;

// The format string is checked against the arguments at compile time. A null logger turns the call
// into nothing, so callers need no check of their own.
template <typename... Args>
void log(spdlog::level::level_enum level, spdlog::format_string_t<Args...> format, Args&&... args)
{
    if (const auto& logger = console_logger()) {
        logger->log(level, format, std::forward<Args>(args)...);
    }
}

// Runs an export body; no exception leaves the library.
template <typename Body>
int32_t guarded(Body&& body) noexcept
{
    // Callers may be C code, which an exception must not reach, so whatever the body throws
    // becomes the plain error code.
    try {
        return body();
    } catch (...) {
        return TOFLIB_ERROR;
    }
}

// Sizes are 64 bits wide inside and 32 bits signed at the interface. 2147483647 still passes;
// 2147483648 is refused and leaves the caller's variable as it was, rather than turning negative.
int32_t write_bounded(uint64_t value, int32_t* out)
{
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return TOFLIB_ERROR;
    }
    *out = static_cast<int32_t>(value);
    return TOFLIB_OK;
}

// False when no frame came.
bool copy_latest_frame(toflib_context* ctx, void* buffer, uint64_t slot)
{
    log(spdlog::level::debug, "Removing frame");
    // The frame is owned by this function from here on, so the copy below is not disturbed by
    // frames that arrive meanwhile.
    std::optional<Frame> frame = ctx->io->take_latest_frame();
    if (!frame) {
        return false;
    }
    // The offset is capped at the frame's size, so the length of the copy cannot wrap below zero.
    // With a frame of 1000 bytes and an offset of 100, slot 2 receives 900 bytes starting at 2000,
    // and the last 100 bytes of the slot are not written. An offset of 1000 or more copies nothing
    // and still counts as a frame.
    const uint64_t offset = std::min(ctx->io->frame_offset(), frame->size());
    std::memcpy(static_cast<uint8_t*>(buffer) + slot * frame->size(), frame->data() + offset,
                frame->size() - offset);
    return true;
}

// Shared by disconnect and destroy, which have checked the pointer already. The result of
// terminate is not passed on: the context counts as disconnected either way.
int32_t disconnect(toflib_context* ctx)
{
    // This has to come before the join, which blocks until run_worker returns.
    ctx->io->terminate();
    if (ctx->worker.joinable()) {
        ctx->worker.join();
    }
    ctx->worker = std::thread();
    // Cleared only after the join, so a new connect is refused for as long as the old worker may
    // still run; assigning over a joinable thread would end the process.
    ctx->connected = false;
    return TOFLIB_OK;
}

}  // namespace

std::optional<Frame> take_next_frame(toflib_context* ctx, std::chrono::milliseconds wait)
{
    // Null and unconnected contexts give the same empty answer as a wait in which no frame came.
    if (ctx == nullptr || !ctx->connected) {
        return std::nullopt;
    }
    // The streaming object stays alive through the wait.
    const std::shared_ptr<Fx3Io> io = ctx->io;
    return io->take_next_frame(wait);
}

bool take_latest_frame(toflib_context* ctx, void* buffer)
{
    if (ctx == nullptr || buffer == nullptr || !ctx->connected) {
        return false;
    }
    // This function is called from C++ without the guard of the exports, so it turns exceptions
    // into false itself.
    try {
        return copy_latest_frame(ctx, buffer, 0);
    } catch (...) {
        return false;
    }
}

bool stream_lost(toflib_context* ctx)
{
    // False for a context that was never connected or is disconnected by now: only a stream that
    // was running can be lost.
    return ctx != nullptr && ctx->connected && ctx->io->bridge_lost();
}

void bind_bridge(toflib_context* ctx, const BridgeBinding& binding)
{
    // Ignored without a message on a connected context, because the bridge has been chosen by
    // then; the binding has to be set before connect.
    if (ctx != nullptr && !ctx->connected) {
        ctx->io->capture().set_binding(binding);
    }
}

}  // namespace krel::toflib

using krel::toflib::guarded;

extern "C" {

LIREX_API int32_t toflib_create(toflib_context** out)
{
    return guarded([&]() -> int32_t {
        if (out == nullptr) {
            return TOFLIB_ERROR;
        }
        // Held by a unique_ptr until the streaming object exists. If its construction throws, the
        // record is freed and the caller's pointer stays as it was.
        auto ctx = std::make_unique<toflib_context>();
        ctx->io = std::make_shared<krel::toflib::Fx3Io>();
        *out = ctx.release();
        return TOFLIB_OK;
    });
}

LIREX_API int32_t toflib_destroy(toflib_context* ctx)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr) {
            return TOFLIB_ERROR;
        }
        // A connected context still has its worker: end it before the
        // streaming object goes away.
        if (ctx->connected || ctx->worker.joinable()) {
            // The joinable test beside the flag covers a worker that was started although the flag
            // is not set.
            krel::toflib::disconnect(ctx);
        }
        // No joinable worker is left here. Destroying a joinable std::thread calls std::terminate,
        // which the guard around this body could not catch.
        delete ctx;
        return TOFLIB_OK;
    });
}

LIREX_API int32_t toflib_connect(toflib_context* ctx, int32_t* type)
{
    return guarded([&]() -> int32_t {
        // A second connect is refused before anything is touched, so the running worker and its
        // stream stay as they are.
        if (ctx == nullptr || type == nullptr || ctx->connected) {
            return TOFLIB_ERROR;
        }
        // True means failure here, unlike the code-returning operations such as start and stop. No
        // worker exists yet, so there is nothing to undo in the context.
        if (ctx->io->connect()) {
            return TOFLIB_ERROR;
        }
        // The worker reaches the streaming object through the context,
        // which outlives it: disconnect and destroy join it first.
        krel::toflib::Fx3Io* io = ctx->io.get();
        ctx->worker = std::thread([io] { io->run_worker(); });
        // Set after the worker was started, so whoever sees the flag set can count on a worker
        // having been launched.
        ctx->connected = true;
        *type = krel::toflib::kConnectionTypeVideoBridge;
        return TOFLIB_OK;
    });
}

LIREX_API int32_t toflib_disconnect(toflib_context* ctx)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr || !ctx->connected) {
            return TOFLIB_ERROR;
        }
        return krel::toflib::disconnect(ctx);
    });
}

LIREX_API int32_t toflib_get_frame_size(toflib_context* ctx, int32_t* size)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr || size == nullptr) {
            return TOFLIB_ERROR;
        }
        return krel::toflib::write_bounded(ctx->io->get_frame_size(), size);
    });
}

LIREX_API int32_t toflib_set_frame_size(toflib_context* ctx, int32_t size)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr || size < 0) {
            return TOFLIB_ERROR;
        }
        ctx->io->set_frame_size(static_cast<uint64_t>(size));
        return TOFLIB_OK;
    });
}

LIREX_API int32_t toflib_get_queue_size(toflib_context* ctx, int32_t* size)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr || size == nullptr) {
            return TOFLIB_ERROR;
        }
        return krel::toflib::write_bounded(ctx->io->get_queue_size(), size);
    });
}

LIREX_API int32_t toflib_read(toflib_context* ctx, int32_t count, void* buffer)
{
    using krel::toflib::log;
    return guarded([&]() -> int32_t {
        // A null buffer is accepted for a count of 0, which clears the queue and then starts and
        // stops the stream without copying.
        if (ctx == nullptr || count < 0 || (count > 0 && buffer == nullptr)) {
            return TOFLIB_ERROR;
        }
        if (!ctx->connected) {
            return TOFLIB_ERROR;
        }
        log(spdlog::level::debug, "Reading {}", count);
        // Clearing comes before the start, so that frames left over from an earlier run are not
        // handed out as part of this read.
        if (ctx->io->clear_queue() != TOFLIB_OK) {
            log(spdlog::level::err, "Failed to clear queue before reading");
            return TOFLIB_ERROR;
        }
        if (ctx->io->start() != TOFLIB_OK) {
            log(spdlog::level::err, "Worker thread is in Invalid state for reading");
            return TOFLIB_ERROR;
        }
        // The buffer needs room for count whole frames. With frames of 1000 bytes and a count of 3
        // the slots begin at 0, 1000 and 2000; the positions follow from the slot number, not from
        // how many frames came.
        for (int32_t slot = 0; slot < count; ++slot) {
            krel::toflib::copy_latest_frame(ctx, buffer, static_cast<uint64_t>(slot));
        }
        return ctx->io->stop() == TOFLIB_OK ? TOFLIB_OK : TOFLIB_ERROR;
    });
}

LIREX_API int32_t toflib_get_test_data(toflib_context* ctx, void* buffer)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr || buffer == nullptr) {
            return TOFLIB_ERROR;
        }
        krel::toflib::copy_latest_frame(ctx, buffer, 0);
        return TOFLIB_OK;
    });
}

LIREX_API int32_t toflib_start_test_capture(toflib_context* ctx)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr) {
            return TOFLIB_ERROR;
        }
        return static_cast<int32_t>(ctx->io->start_test());
    });
}

LIREX_API int32_t toflib_set_logging_level(int32_t level)
{
    return guarded([&]() -> int32_t {
        // Checked before the cast below, since a number outside spdlog's range from trace to off
        // would be no valid level.
        if (level < spdlog::level::trace || level > spdlog::level::off) {
            return TOFLIB_ERROR;
        }
        // The library's logger alone: spdlog::set_level would reach every
        // logger of the application's registry.
        krel::console_logger()->set_level(static_cast<spdlog::level::level_enum>(level));
        return TOFLIB_OK;
    });
}

LIREX_API int32_t toflib_stream_get_formats(toflib_context* ctx, uint8_t* count,
                                            toflib_stream_format* formats)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr || count == nullptr || formats == nullptr) {
            return TOFLIB_ERROR;
        }
        return ctx->io->get_formats(count, formats);
    });
}

LIREX_API int32_t toflib_stream_set_format(toflib_context* ctx, uint8_t index)
{
    return guarded([&]() -> int32_t {
        // With 4 formats the indexes 0 to 3 pass. When there are no formats, every index is
        // refused.
        if (ctx == nullptr || index >= ctx->io->format_count()) {
            return TOFLIB_ERROR;
        }
        return static_cast<int32_t>(ctx->io->set_format(index));
    });
}

LIREX_API int32_t toflib_stream_start(toflib_context* ctx)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr) {
            return TOFLIB_ERROR;
        }
        return static_cast<int32_t>(ctx->io->start());
    });
}

LIREX_API int32_t toflib_stream_stop(toflib_context* ctx)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr) {
            return TOFLIB_ERROR;
        }
        return static_cast<int32_t>(ctx->io->stop());
    });
}

LIREX_API int32_t toflib_stream_get_frame(toflib_context* ctx, void* buffer)
{
    return guarded([&]() -> int32_t {
        if (ctx == nullptr || buffer == nullptr) {
            return TOFLIB_ERROR;
        }
        // Without a new frame the caller keeps the one it has, unless no
        // frame can come any more: the bridge is gone.
        if (!krel::toflib::copy_latest_frame(ctx, buffer, 0) && ctx->io->bridge_lost()) {
            // Loss is asked about only after a take came back empty, so a frame that could still
            // be taken is delivered even if the bridge has gone by then.
            return TOFLIB_ERROR;
        }
        return TOFLIB_OK;
    });
}

LIREX_API int32_t toflib_get_ftdi_lib_version(int32_t* version)
{
    return guarded([&]() -> int32_t {
        if (version == nullptr) {
            return TOFLIB_ERROR;
        }
        *version = 0;
        return TOFLIB_OK;
    });
}

}  // extern "C"
