/*
 * Frames enter through push and become files on the writer's own thread, one frame at a time in
 * the order they came. For each frame write_frame has views_of make the conversions its files
 * need, then write_one encodes and commits every file without flushing it; finish joins the thread
 * and flushes them all together. mutex_ guards the queue and the flags, while written_ belongs to
 * the thread until the join. An error while writing a frame ends the thread for good: later pushes
 * return false and finish rethrows it.
 */
#include "frame_writer.h"

#include <cstdio>

#include "bus/frame_messages.h"
#include "files/atomic_file.h"
#include "files/png_files.h"
#include "files/point_cloud_files.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

// Only a dot in the last path component starts an extension: out/frame.pcd with sequence 42
// becomes out/frame-0042.pcd, and my.dir/frame with 7 becomes my.dir/frame-0007. Four digits are
// the minimum, so 12345 is written in full.
std::string numbered(const std::string& path, uint64_t sequence)
{
    char number[32];
    std::snprintf(number, sizeof number, "-%04llu", static_cast<unsigned long long>(sequence));
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

// One frame's views, each made only when a file needs it.
struct FrameViews {
    uint32_t width = 0;
    uint32_t height = 0;
    size_t pixels = 0;
    std::vector<float> points;        // metric organised cloud
    std::vector<uint8_t> record;      // point-cloud record
    std::vector<uint16_t> range;      // plane 0
    std::vector<uint16_t> depth;      // from the points, millimetres
    std::vector<uint16_t> intensity;  // plane 1
    std::vector<uint16_t> raw;        // the raw frame's samples
};

// Gathers the needs of all outputs before converting, so that each conversion runs at most once a
// frame however many files share it. A view that no file needs stays empty.
FrameViews views_of(const Lirex_Frame* f, const Lirex_FrameInfo& info, const std::vector<OutputFile>& outputs,
                    bool record_format)
{
    bool need_points = false, need_depth = false, need_record = false, need_images = false, need_raw = false;
    for (const auto& o : outputs) {
        const bool cloud = o.kind == FileKind::Pcd || o.kind == FileKind::Ply;
        const bool depth = o.kind == FileKind::DepthPng || o.kind == FileKind::DepthPreview;
        // Depth is worked out from the metric points, so a depth file needs them even when the
        // clouds use the record format.
        need_points |= (cloud && !record_format) || depth;
        need_depth |= depth;
        need_record |= (cloud && record_format) || o.kind == FileKind::Record;
        need_images |= o.kind == FileKind::RangePng || o.kind == FileKind::IntensityPng ||
                       o.kind == FileKind::RangePreview || o.kind == FileKind::IntensityPreview;
        need_raw |= o.kind == FileKind::Raw;
    }
    FrameViews v;
    v.width = info.pulses;
    v.height = info.lines;
    v.pixels = size_t{info.pulses} * info.lines;
    if (v.pixels == 0)
        throw ToolError(kExitModuleError, "the frame layout is empty (0 pixels)");
    if (need_points) {
        v.points.resize(4 * v.pixels);
        check_rc("converting the frame to points", Lirex_FrameGetPoints(f, v.points.data(), v.pixels));
    }
    if (need_depth) {
        // The data bus's own rule, so that the file and depth/image_raw agree.
        v.depth.resize(v.pixels);
        // The third of each pixel's four floats is z: pixel 3 reads points[14].
        for (size_t i = 0; i < v.pixels; ++i)
            v.depth[i] = lirex::bus::depth_mm_of(v.points[4 * i + 2]);
    }
    if (need_record) {
        v.record.resize(record_bytes(v.pixels));
        check_rc("converting the frame to a point record",
                 Lirex_FrameGetPointRecord(f, v.record.data(), v.record.size()));
    }
    if (need_images) {
        // Range and intensity are filled together, so a range image alone needs the second channel
        // too.
        if (info.channels < 2)
            throw ToolError(kExitModuleError, "the frame holds no intensity channel");
        std::vector<uint32_t> planes(info.samples);
        check_rc("reading the frame's planes", Lirex_FrameGetPlanes(f, 1, planes.data(), info.samples));
        v.range.resize(v.pixels);
        v.intensity.resize(v.pixels);
        // The planes follow one another: with 480 pixels, pixel 5 has its range at index 5 and its
        // intensity at 485.
        for (size_t i = 0; i < v.pixels; ++i) {
            v.range[i] = static_cast<uint16_t>(planes[i]);
            v.intensity[i] = static_cast<uint16_t>(planes[v.pixels + i]);
        }
    }
    if (need_raw) {
        std::vector<uint32_t> samples(info.samples);
        check_rc("reading the frame's samples", Lirex_FrameGetRawSamples(f, samples.data(), info.samples));
        v.raw.assign(samples.begin(), samples.end());
    }
    return v;
}

void write_one(FileKind kind, const std::string& path, const FrameViews& v, bool record_format)
{
    constexpr Durability later = Durability::Later;
    const uint8_t* record_points = v.record.data() + kRecordHeaderBytes;
    switch (kind) {
    case FileKind::Pcd:
    case FileKind::Ply: {
        // Header and points go through one AtomicFile, so the name appears only once both are in
        // it.
        AtomicFile f(path);
        const bool pcd = kind == FileKind::Pcd;
        if (record_format) {
            f.write(pcd ? pcd_header(v.record.data(), v.pixels) : ply_header(v.pixels));
            f.write(record_points, v.pixels * kRecordPointBytes);
        } else {
            f.write(pcd ? metric_pcd_header(v.width, v.height) : metric_ply_header(v.width, v.height));
            f.write(v.points.data(), v.pixels * kMetricPointBytes);
        }
        f.commit(later);
        break;
    }
    case FileKind::RangePng:
    case FileKind::DepthPng:
    case FileKind::IntensityPng: {
        const auto& image = kind == FileKind::RangePng ? v.range : kind == FileKind::DepthPng ? v.depth : v.intensity;
        const auto png = encode_png_gray16(v.width, v.height, image.data());
        write_file_atomically(path, png.data(), png.size(), later);
        break;
    }
    case FileKind::RangePreview:
    case FileKind::DepthPreview:
    case FileKind::IntensityPreview: {
        const auto& image =
            kind == FileKind::RangePreview ? v.range : kind == FileKind::DepthPreview ? v.depth : v.intensity;
        const auto rgb = colour_map_preview(image.data(), image.size());
        const auto png = encode_png_rgb8(v.width, v.height, rgb.data());
        write_file_atomically(path, png.data(), png.size(), later);
        break;
    }
    case FileKind::Raw:
        write_file_atomically(path, v.raw.data(), v.raw.size() * sizeof(uint16_t), later);
        break;
    case FileKind::Record:
        write_file_atomically(path, v.record.data(), v.record.size(), later);
        break;
    }
}

}  // namespace

FrameWriter::FrameWriter(std::vector<OutputFile> outputs, bool record_format, bool numbered)
    : outputs_(std::move(outputs)), record_format_(record_format), numbered_(numbered), thread_([this] { run(); })
{
}

// The flag is looked at between frames, so a frame already being written still gets all its files.
// After finish the thread is no longer joinable and this does nothing more.
FrameWriter::~FrameWriter()
{
    {
        std::lock_guard lock(mutex_);
        abandon_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Blocks while the queue is full. The wait also ends when the writer has stopped, since nobody
// would make room any more.
bool FrameWriter::push(FrameRef frame)
{
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kMaxQueued || stopped_; });
    if (stopped_)
        return false;
    queue_.push_back(std::move(frame));
    // Unlocked first, so that the woken writer does not run straight into the held mutex.
    lock.unlock();
    ready_.notify_one();
    return true;
}

// closing_ lets run empty the queue before it ends. After an error nothing is flushed, though
// files committed earlier keep their names.
std::vector<std::string> FrameWriter::finish()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (error_)
        std::rethrow_exception(error_);
    make_durable(written_);
    return written_;
}

void FrameWriter::run() noexcept
{
    for (;;) {
        // Declared inside the loop, so each frame is released before the wait for the next one.
        FrameRef frame;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty() || closing_ || abandon_; });
            // An empty queue after the wait means closing_; abandon_ wins even over frames still
            // queued.
            if (abandon_ || queue_.empty())
                break;
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        // The slot is free as soon as the frame is taken, so kMaxQueued frames can wait besides
        // the one being written.
        room_.notify_one();
        // run is noexcept, so an exception that got out would end the process; it is kept for
        // finish instead.
        try {
            const auto files = write_frame(frame.get());
            written_.insert(written_.end(), files.begin(), files.end());
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            break;
        }
    }
    {
        // Set before the notify below, so that a push waiting for room wakes to stopped_ and
        // returns false. Clearing the queue releases the frames left in it.
        std::lock_guard lock(mutex_);
        stopped_ = true;
        queue_.clear();
    }
    room_.notify_all();
}

std::vector<std::string> FrameWriter::write_frame(const Lirex_Frame* frame)
{
    Lirex_FrameInfo info{};
    check_rc("reading the frame's information", Lirex_FrameGetInfo(frame, &info));
    const FrameViews views = views_of(frame, info, outputs_, record_format_);
    std::vector<std::string> files;
    for (const auto& o : outputs_) {
        // Without numbering each frame uses the same names, so a second frame would replace the
        // first one's files.
        files.push_back(numbered_ ? numbered(o.path_template, info.sequence) : o.path_template);
        write_one(o.kind, files.back(), views, record_format_);
    }
    return files;
}

}  // namespace lirexctl
