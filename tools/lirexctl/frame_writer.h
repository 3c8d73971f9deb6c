#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lirex/lirex.h"

namespace lirexctl {

// Range is the module's range channel (distance along each pixel's beam);
// depth the distance along the viewing axis, as ROS depth images hold it
// (README, "Range and depth").
enum class FileKind { Pcd, Ply, RangePng, DepthPng, IntensityPng, RangePreview, DepthPreview, IntensityPreview, Raw, Record };

struct OutputFile {
    FileKind kind;
    std::string path_template;  // several frames: the frame's sequence number goes before the extension
};

struct FrameRelease {
    void operator()(Lirex_Frame* frame) const noexcept { Lirex_ReleaseFrame(frame); }
};
using FrameRef = std::unique_ptr<Lirex_Frame, FrameRelease>;

// Writes the files of captured frames on a thread of its own, behind the
// stream, so that taking frames never waits for the disk. Files are
// complete under their names as they appear and reach the disk together in
// finish(). The queue holds at most kMaxQueued frames; past that, push
// waits for the writer.
class FrameWriter {
public:
    static constexpr size_t kMaxQueued = 64;

    // numbered: each file name carries its frame's sequence number.
    FrameWriter(std::vector<OutputFile> outputs, bool record_format, bool numbered);
    // Stops after the file in hand and leaves the queued frames unwritten.
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Hands a frame over; false (and the frame dropped) once writing failed.
    bool push(FrameRef frame);
    // Writes every queued frame, stops the thread and makes the files
    // durable. Returns the files in the order written; rethrows the error
    // that stopped the writer (FileError, FileFormatError or ToolError).
    std::vector<std::string> finish();

private:
    void run() noexcept;
    std::vector<std::string> write_frame(const Lirex_Frame* frame);

    const std::vector<OutputFile> outputs_;
    const bool record_format_;
    const bool numbered_;

    std::mutex mutex_;
    std::condition_variable ready_;  // a frame queued, or the end
    std::condition_variable room_;   // the queue shrank, or the writer stopped
    std::deque<FrameRef> queue_;
    bool closing_ = false;   // write what is queued, then stop
    bool abandon_ = false;   // stop now
    bool stopped_ = false;   // the writer returned
    std::exception_ptr error_;
    std::vector<std::string> written_;  // the writer's until it stops

    std::thread thread_;  // last: starts when the rest is ready
};

}  // namespace lirexctl
