/*
 * Turns frames acquired from the library into BusFrames, one per call of next(). A call acquires a
 * frame, reads its information, takes a BusFrame from the recycler, fills in the metadata and
 * converts only the wanted parts. The library's frame is released on every way out, also after a
 * failed conversion. A failure leaves its text in error_ before Ended is returned, which is how a
 * caller tells it from an orderly end.
 */
#include "bus/lirex_frame_source.h"

#include <time.h>

#include <memory>

#include "lirex/lirex.h"

namespace lirex::bus {
namespace {

struct FrameRelease {
    void operator()(Lirex_Frame* f) const noexcept { Lirex_ReleaseFrame(f); }
};
using HeldFrame = std::unique_ptr<Lirex_Frame, FrameRelease>;

int64_t monotonic_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before the multiplication, so the product does not overflow
    // where tv_sec is narrower.
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

FrameSource::Result LirexFrameSource::next(std::chrono::milliseconds timeout, std::shared_ptr<BusFrame>& out,
                                           const FrameContents& wanted)
{
    Lirex_Frame* raw = nullptr;
    const LIREX_RC rc = Lirex_AcquireFrame(connection_, static_cast<uint32_t>(timeout.count()), &raw);
    // Owned before rc is looked at, so each return below releases the frame; when none was handed
    // over raw is still null and the deleter is not run.
    HeldFrame held(raw);
    const int64_t taken_ns = monotonic_ns();
    if (rc == LIREX_RC_TIMEOUT) {
        return Result::Timeout;
    }
    if (rc == LIREX_RC_END_OF_STREAM) {
        return Result::Ended;  // a recording played to its end: an orderly end
    }
    auto ended = [this](const std::string& what, LIREX_RC code) {
        error_ = what + " failed: " + std::to_string(code);
        return Result::Ended;
    };
    if (rc != LIREX_RC_SUCCESS) {
        return ended("acquiring a frame", rc);
    }
    Lirex_FrameInfo info{};
    if (const LIREX_RC r = Lirex_FrameGetInfo(held.get(), &info); r != LIREX_RC_SUCCESS) {
        return ended("reading a frame's information", r);
    }
    // Same layout, same buffers: the sizes below then change nothing, and
    // every value is overwritten.
    std::shared_ptr<BusFrame> frame = frames_.make();
    frame->taken_ns = taken_ns;
    frame->sequence = info.sequence;
    frame->monotonic_ns = info.monotonicNs;
    frame->realtime_ns = info.realtimeNs;
    frame->dropped_before = info.droppedBefore;
    frame->lines = info.lines;
    frame->pulses = info.pulses;
    const size_t pixels = frame->pixels();
    // Checked even when no images are wanted. For 400 pixels samples must be at least 800, since
    // the loop below reads up to planes_[799].
    if (info.channels < 2 || info.samples < 2 * size_t{pixels}) {
        error_ = "a frame holds no intensity channel";
        return Result::Ended;
    }
    // A recycled frame may hold an earlier frame's parts: what is not
    // converted is emptied.
    frame->xyzi.clear();
    frame->range.clear();
    frame->intensity.clear();
    if (wanted.points) {
        frame->xyzi.resize(pixels * 4);
        if (const LIREX_RC r = Lirex_FrameGetPoints(held.get(), frame->xyzi.data(), pixels); r != LIREX_RC_SUCCESS) {
            return ended("converting a frame to points", r);
        }
    }
    if (wanted.images) {
        planes_.resize(info.samples);
        // Output order whoever folds the interleaved lines: plane 0 is the
        // range, plane 1 the intensity.
        if (const LIREX_RC r = Lirex_FrameGetPlanes(held.get(), 1, planes_.data(), planes_.size());
            r != LIREX_RC_SUCCESS) {
            return ended("reading a frame's planes", r);
        }
        frame->range.resize(pixels);
        frame->intensity.resize(pixels);
        for (size_t i = 0; i < pixels; ++i) {
            frame->range[i] = static_cast<uint16_t>(planes_[i]);
            frame->intensity[i] = static_cast<uint16_t>(planes_[pixels + i]);
        }
    }
    // The caller's pointer changes only here; on a timeout, an end or a failure it keeps what it
    // held.
    out = std::move(frame);
    return Result::Frame;
}

}  // namespace lirex::bus
