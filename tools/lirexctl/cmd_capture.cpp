#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "commands.h"
#include "files/atomic_file.h"
#include "files/file_error.h"
#include "files/png_files.h"
#include "files/point_cloud_files.h"
#include "held_frame.h"
#include "interrupt.h"
#include "lirex/lirex.h"
#include "output.h"
#include "progress.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {

namespace {

enum class FileKind { Pcd, Ply, DepthPng, IntensityPng, DepthPreview, IntensityPreview, Raw, Record };

struct OutputFile {
    FileKind kind;
    std::string path_template;  // the frame number goes before the extension when there are several frames
};

bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

FileKind kind_of(const std::string& path)
{
    if (ends_with(path, ".pcd"))
        return FileKind::Pcd;
    if (ends_with(path, ".ply"))
        return FileKind::Ply;
    if (ends_with(path, ".raw"))
        return FileKind::Raw;
    if (ends_with(path, ".pcdraw"))
        return FileKind::Record;
    if (ends_with(path, "intensity-preview.png"))
        return FileKind::IntensityPreview;
    if (ends_with(path, "preview.png"))
        return FileKind::DepthPreview;
    if (ends_with(path, "intensity.png"))
        return FileKind::IntensityPng;
    if (ends_with(path, ".png"))
        return FileKind::DepthPng;
    throw usage_error("cannot tell what to write to '" + path + "': use .pcd, .ply, .png, .raw or .pcdraw");
}

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Refuses, before the module is touched, a file that cannot be created.
void check_writable(const std::string& path)
{
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw ToolError(kExitFileError, path + ": is a folder; name a file, or use --output " + path);
    const std::string folder = folder_of(path);
    if (!std::filesystem::is_directory(folder, ec))
        throw ToolError(kExitFileError, path + ": folder " + folder + " does not exist");
    if (access(folder.c_str(), W_OK) != 0)
        throw ToolError(kExitFileError, path + ": " + std::strerror(errno));
}

std::string numbered(const std::string& path, uint32_t frame, uint32_t frames)
{
    if (frames <= 1)
        return path;
    char number[16];
    std::snprintf(number, sizeof number, "-%04u", frame + 1);
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

std::vector<OutputFile> plan_outputs(const Invocation& inv)
{
    std::vector<OutputFile> outputs;
    if (auto dir = inv.line.value("--output")) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (ec)
            throw ToolError(kExitFileError, *dir + ": " + ec.message());
        if (access(dir->c_str(), W_OK) != 0)
            throw ToolError(kExitFileError, *dir + ": " + std::strerror(errno));
        std::string folder = *dir;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        const std::string base = (folder == "/" ? "" : folder) + "/frame";
        outputs = {{FileKind::Pcd, base + ".pcd"},
                   {FileKind::Ply, base + ".ply"},
                   {FileKind::DepthPng, base + "-depth.png"},
                   {FileKind::IntensityPng, base + "-intensity.png"},
                   {FileKind::DepthPreview, base + "-depth-preview.png"},
                   {FileKind::IntensityPreview, base + "-intensity-preview.png"},
                   {FileKind::Raw, base + ".raw"}};
    }
    for (const auto& path : inv.line.positionals()) {
        outputs.push_back({kind_of(path), path});
        check_writable(path);
    }
    if (outputs.empty())
        throw usage_error("nothing to write: give --output DIR (every kind of file) or files such as "
                          "cloud.pcd cloud.ply depth.png");
    return outputs;
}

// One frame's views; each part is filled only when a file needs it.
struct FrameData {
    std::vector<float> points;        // metric organised cloud
    std::vector<uint8_t> record;      // point-cloud record
    std::vector<uint32_t> planes;     // channel planes in output order
    std::vector<uint16_t> depth;      // plane 0
    std::vector<uint16_t> intensity;  // plane 1
    std::vector<uint32_t> samples;    // the raw frame's samples, widened
    std::vector<uint16_t> raw;
};

// Every file of one step is written from one frame.
class Capture {
public:
    Capture(const std::vector<OutputFile>& outputs, bool record_format)
        : outputs_(outputs), record_format_(record_format)
    {
        for (const auto& o : outputs_) {
            const bool cloud = o.kind == FileKind::Pcd || o.kind == FileKind::Ply;
            need_points_ |= cloud && !record_format_;
            need_record_ |= (cloud && record_format_) || o.kind == FileKind::Record;
            need_images_ |= o.kind == FileKind::DepthPng || o.kind == FileKind::IntensityPng ||
                            o.kind == FileKind::DepthPreview || o.kind == FileKind::IntensityPreview;
            need_raw_ |= o.kind == FileKind::Raw;
        }
    }

    // Takes the next frame and makes the views the files need.
    const Lirex_FrameInfo& acquire()
    {
        if (!frame_.take(kFrameWaitMs))
            throw ToolError(kExitModuleError,
                            "no frame from the video bridge within " + std::to_string(kFrameWaitMs / 1000) + " s");
        const Lirex_FrameInfo& info = frame_.info();
        pixels_ = size_t{info.pulses} * info.lines;
        if (pixels_ == 0)
            throw ToolError(kExitModuleError, "the frame layout is empty (0 pixels)");
        const Lirex_Frame* f = frame_.get();
        if (need_points_) {
            data_.points.resize(4 * pixels_);
            check_rc("converting the frame to points", Lirex_FrameGetPoints(f, data_.points.data(), pixels_));
        }
        if (need_record_) {
            data_.record.resize(record_bytes(pixels_));
            check_rc("converting the frame to a point record",
                     Lirex_FrameGetPointRecord(f, data_.record.data(), data_.record.size()));
        }
        if (need_images_) {
            if (info.channels < 2)
                throw ToolError(kExitModuleError, "the frame holds no intensity channel");
            data_.planes.resize(info.samples);
            check_rc("reading the frame's planes", Lirex_FrameGetPlanes(f, 1, data_.planes.data(), info.samples));
            data_.depth.resize(pixels_);
            data_.intensity.resize(pixels_);
            for (size_t i = 0; i < pixels_; ++i) {
                data_.depth[i] = static_cast<uint16_t>(data_.planes[i]);
                data_.intensity[i] = static_cast<uint16_t>(data_.planes[pixels_ + i]);
            }
        }
        if (need_raw_) {
            data_.samples.resize(info.samples);
            data_.raw.resize(info.samples);
            check_rc("reading the frame's samples", Lirex_FrameGetRawSamples(f, data_.samples.data(), info.samples));
            for (size_t i = 0; i < data_.samples.size(); ++i)
                data_.raw[i] = static_cast<uint16_t>(data_.samples[i]);
        }
        return info;
    }

    std::vector<std::string> write(uint32_t frame, uint32_t frames) const
    {
        std::vector<std::string> written;
        for (const auto& o : outputs_) {
            const std::string path = numbered(o.path_template, frame, frames);
            write_one(o.kind, path);
            written.push_back(path);
        }
        return written;
    }

private:
    static constexpr uint32_t kFrameWaitMs = 2000;

    void write_one(FileKind kind, const std::string& path) const
    {
        const uint32_t w = frame_.info().pulses;
        const uint32_t h = frame_.info().lines;
        const uint8_t* record_points = data_.record.data() + kRecordHeaderBytes;
        switch (kind) {
        case FileKind::Pcd: {
            AtomicFile f(path);
            if (record_format_) {
                f.write(pcd_header(data_.record.data(), pixels_));
                f.write(record_points, pixels_ * kRecordPointBytes);
            } else {
                f.write(metric_pcd_header(w, h));
                f.write(data_.points.data(), pixels_ * kMetricPointBytes);
            }
            f.commit();
            break;
        }
        case FileKind::Ply: {
            AtomicFile f(path);
            if (record_format_) {
                f.write(ply_header(pixels_));
                f.write(record_points, pixels_ * kRecordPointBytes);
            } else {
                f.write(metric_ply_header(w, h));
                f.write(data_.points.data(), pixels_ * kMetricPointBytes);
            }
            f.commit();
            break;
        }
        case FileKind::DepthPng:
        case FileKind::IntensityPng: {
            const auto& image = kind == FileKind::DepthPng ? data_.depth : data_.intensity;
            const auto png = encode_png_gray16(w, h, image.data());
            write_file_atomically(path, png.data(), png.size());
            break;
        }
        case FileKind::DepthPreview:
        case FileKind::IntensityPreview: {
            const auto& image = kind == FileKind::DepthPreview ? data_.depth : data_.intensity;
            const auto rgb = colour_map_preview(image.data(), image.size());
            const auto png = encode_png_rgb8(w, h, rgb.data());
            write_file_atomically(path, png.data(), png.size());
            break;
        }
        case FileKind::Raw:
            write_file_atomically(path, data_.raw.data(), data_.raw.size() * sizeof(uint16_t));
            break;
        case FileKind::Record:
            write_file_atomically(path, data_.record.data(), data_.record.size());
            break;
        }
    }

    const std::vector<OutputFile>& outputs_;
    bool record_format_;
    bool need_points_ = false;
    bool need_record_ = false;
    bool need_images_ = false;
    bool need_raw_ = false;
    HeldFrame frame_;
    size_t pixels_ = 0;
    FrameData data_;
};

}  // namespace

int run_capture(const Invocation& inv)
{
    const uint32_t frames = inv.line.value("--frames")
                                ? static_cast<uint32_t>(parse_unsigned(*inv.line.value("--frames"), "--frames", 1, 100000))
                                : 1;
    const StreamChoice choice = stream_choice_from(inv.line);
    const auto outputs = plan_outputs(inv);
    catch_interrupts();

    const bool host_interleave = inv.line.has("--host-interleave");
    Session session(inv.link, host_interleave ? Session::Control::Open : Session::Control::None);
    if (host_interleave)
        interleave_on_host(session.link());
    StreamRun stream(choice);
    Capture capture(outputs, inv.line.has("--record-format"));

    Progress progress("capturing");
    const auto start = std::chrono::steady_clock::now();
    uint32_t done = 0;
    uint32_t width = stream.layout().pulsesEffective;
    uint32_t height = stream.layout().linesEffective;
    SequenceWatch sequence;
    std::vector<std::string> files;
    try {
        for (; done < frames && !interrupted(); ++done) {
            const Lirex_FrameInfo& info = capture.acquire();
            sequence.add(info);
            width = info.pulses;
            height = info.lines;
            const auto written = capture.write(done, frames);
            files.insert(files.end(), written.begin(), written.end());
            progress.update("frame " + std::to_string(done + 1) + "/" + std::to_string(frames));
        }
    } catch (const FileError& e) {
        throw ToolError(kExitFileError, e.what());
    } catch (const FileFormatError& e) {
        throw ToolError(kExitModuleError, e.what());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = seconds > 0 ? done / seconds : 0.0;

    if (inv.json) {
        Json json;
        json.begin_object().key("frames").value(done).key("seconds").value(seconds).key("rate").value(rate);
        json.key("dropped").value(sequence.dropped()).key("missing").value(sequence.missing());
        json.key("width").value(width).key("height").value(height).key("interrupted").value(interrupted());
        json.key("files").begin_array();
        for (const auto& f : files)
            json.value(f);
        json.end_array().end_object();
        print("%s\n", json.str().c_str());
    } else {
        print("captured %u frame%s of %u x %u pixels in %.2f s (%.1f frames/s), %llu dropped by the host, "
              "%llu missing from the sequence%s\n",
              done, done == 1 ? "" : "s", width, height, seconds, rate,
              static_cast<unsigned long long>(sequence.dropped()), static_cast<unsigned long long>(sequence.missing()),
              interrupted() ? ", interrupted" : "");
        if (files.size() <= 16) {
            for (const auto& f : files)
                print("  %s\n", f.c_str());
        } else {
            print("  %zu files, from %s to %s\n", files.size(), files.front().c_str(), files.back().c_str());
        }
    }
    return interrupted() ? 130 : kExitOk;
}

}  // namespace lirexctl
