/*
 * Takes a number of frames from the video stream and leaves them as files. The outputs are planned
 * first, so a bad path fails before the module is opened. The loop then pulls one frame at a time,
 * checks its place in the sequence and hands it to the writer; finish, called once after the loop,
 * yields the file names or the reason for a failure. An interrupt or the end of a recording leaves
 * the loop early but still passes through finish and the summary, so the frames taken until then
 * are kept.
 */
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "commands.h"
#include "files/atomic_file.h"
#include "files/file_error.h"
#include "files/point_cloud_files.h"
#include "frame_writer.h"
#include "held_frame.h"
#include "interrupt.h"
#include "lirex/lirex.h"
#include "output.h"
#include "progress.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {

namespace {

bool ends_with(const std::string& s, const std::string& tail)
{
    // The size test comes first: for a path shorter than the tail the subtraction would wrap, and
    // compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The longer endings must be tested before the shorter ones they contain. "a-depth-preview.png"
// also ends in "preview.png" and ".png", so asking for those first would make it a range picture.
// Any other .png name is a range image. The match is case-sensitive: "cloud.PCD" is refused.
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
    if (ends_with(path, "depth-preview.png"))
        return FileKind::DepthPreview;
    if (ends_with(path, "preview.png"))
        return FileKind::RangePreview;
    if (ends_with(path, "intensity.png"))
        return FileKind::IntensityPng;
    if (ends_with(path, "depth.png"))
        return FileKind::DepthPng;
    if (ends_with(path, ".png"))
        return FileKind::RangePng;
    throw usage_error("cannot tell what to write to '" + path + "': use .pcd, .ply, .png, .raw or .pcdraw");
}

std::string folder_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    // "cloud.pcd" gives ".", "/cloud.pcd" gives "/" and "out/cloud.pcd" gives "out". The root
    // needs its own case, since cutting at position 0 would leave an empty name.
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Refuses, before the module is touched, a file that cannot be created.
void check_writable(const std::string& path)
{
    std::error_code ec;
    // The overload with an error code answers false for a path that does not exist, which is the
    // usual case here, instead of throwing.
    if (std::filesystem::is_directory(path, ec))
        throw ToolError(kExitFileError, path + ": is a folder; name a file, or use --output " + path);
    const std::string folder = folder_of(path);
    if (!std::filesystem::is_directory(folder, ec))
        throw ToolError(kExitFileError, path + ": folder " + folder + " does not exist");
    // Creating a file needs write permission on its folder, so the folder is what gets tested.
    if (access(folder.c_str(), W_OK) != 0)
        throw ToolError(kExitFileError, path + ": " + std::strerror(errno));
}

std::vector<OutputFile> plan_outputs(const Invocation& inv)
{
    std::vector<OutputFile> outputs;
    // A folder given with --output is created along with its parents, while a file named on its
    // own needs a folder that exists already. Both ways can be combined, and the named files are
    // then added after the full set.
    if (auto dir = inv.line.value("--output")) {
        std::error_code ec;
        std::filesystem::create_directories(*dir, ec);
        if (ec)
            throw ToolError(kExitFileError, *dir + ": " + ec.message());
        if (access(dir->c_str(), W_OK) != 0)
            throw ToolError(kExitFileError, *dir + ": " + std::strerror(errno));
        std::string folder = *dir;
        // Trailing slashes go, but a lone "/" stays. "out//" leads to "out/frame.pcd", and "/"
        // leads to "/frame.pcd" instead of "//frame.pcd".
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        const std::string base = (folder == "/" ? "" : folder) + "/frame";
        outputs = {{FileKind::Pcd, base + ".pcd"},
                   {FileKind::Ply, base + ".ply"},
                   {FileKind::RangePng, base + "-range.png"},
                   {FileKind::DepthPng, base + "-depth.png"},
                   {FileKind::IntensityPng, base + "-intensity.png"},
                   {FileKind::RangePreview, base + "-range-preview.png"},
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
                          "cloud.pcd cloud.ply range.png");
    return outputs;
}

// How long to wait for each frame before giving up on the stream.
constexpr uint32_t kFrameWaitMs = 2000;

// The next frame; empty when the recording played has no more frames.
FrameRef take_frame()
{
    Lirex_Frame* frame = nullptr;
    const int32_t rc = Lirex_AcquireFrame(nullptr, kFrameWaitMs, &frame);
    // The end of a recording and a timeout are picked out before the general check, as the first
    // is no error and the second deserves a message that names the wait.
    if (rc == LIREX_RC_END_OF_STREAM)
        return FrameRef();
    if (rc == LIREX_RC_TIMEOUT)
        throw ToolError(kExitModuleError,
                        "no frame from the video bridge within " + std::to_string(kFrameWaitMs / 1000) + " s");
    check_rc("taking a frame", rc);
    return FrameRef(frame);
}

}  // namespace

int run_capture(const Invocation& inv)
{
    // The upper limit of 100000 also makes the cast to 32 bits lossless.
    const uint32_t frames = inv.line.value("--frames")
                                ? static_cast<uint32_t>(parse_unsigned(*inv.line.value("--frames"), "--frames", 1, 100000))
                                : 1;
    const StreamChoice choice = stream_choice_from(inv.line);
    // This can create the output folder, and it throws on a path that cannot be used; it therefore
    // stands before the session.
    const auto outputs = plan_outputs(inv);
    catch_interrupts();

    const bool host_interleave = inv.line.has("--host-interleave");
    // The control link is opened only when --host-interleave needs it to change the module's
    // setting; a plain capture works from the video stream alone.
    Session session(inv.link, host_interleave ? Session::Control::Open : Session::Control::None);
    if (host_interleave)
        interleave_on_host(session.link());
    StreamRun stream(choice);
    // Only taking the frames happens here; their files are written behind
    // the stream and reach the disk together at the end.
    FrameWriter writer(outputs, inv.line.has("--record-format"), frames > 1);

    Progress progress("capturing");
    const auto start = std::chrono::steady_clock::now();
    uint32_t done = 0;
    // The layout's size is a starting value, so that the summary has one even when no frame
    // arrives. The frames' own information replaces it.
    uint32_t width = stream.layout().pulsesEffective;
    uint32_t height = stream.layout().linesEffective;
    SequenceWatch sequence;
    std::vector<std::string> files;
    auto taken = start;
    bool ended = false;
    try {
        // An interrupt is noticed between frames, so it can take up to one frame wait to act. A
        // break skips the increment, so done counts just the frames the writer accepted: if the
        // fourth push is refused, it stays at 3.
        for (; done < frames && !interrupted(); ++done) {
            FrameRef frame = take_frame();
            if (!frame) {
                ended = true;
                break;  // the recording played has ended
            }
            Lirex_FrameInfo info{};
            check_rc("reading the frame's information", Lirex_FrameGetInfo(frame.get(), &info));
            sequence.add(info);
            // Tested before the push, so no frame from after the restart reaches the writer, where
            // its number could name a file that is already taken.
            if (sequence.restarts() > 0)
                throw ToolError(kExitModuleError, "the stream started again during the capture: its frame numbers, "
                                                  "which name the files, repeat");
            width = info.pulses;
            height = info.lines;
            if (!writer.push(std::move(frame)))
                break;  // finish() tells why
            progress.update("frame " + std::to_string(done + 1) + "/" + std::to_string(frames));
        }
        // Read before finish, to keep the time spent on the disk out of the capture rate.
        taken = std::chrono::steady_clock::now();
        progress.update("writing the files");
        files = writer.finish();
    } catch (const FileError& e) {
        // Failures to write end with the file exit code; frames whose content cannot be turned
        // into a file end with the module's.
        throw ToolError(kExitFileError, e.what());
    } catch (const FileFormatError& e) {
        throw ToolError(kExitModuleError, e.what());
    }
    // The rate is the one frames were taken at; the files follow.
    const double seconds = std::chrono::duration<double>(taken - start).count();
    // 30 frames taken in 1.5 s give 20 frames/s, however long the files take afterwards. The test
    // avoids a division by zero.
    const double rate = seconds > 0 ? done / seconds : 0.0;
    const double files_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - taken).count();

    if (inv.json) {
        Json json;
        json.begin_object().key("frames").value(done).key("seconds").value(seconds).key("rate").value(rate);
        json.key("dropped").value(sequence.dropped()).key("missing").value(sequence.missing());
        json.key("width").value(width).key("height").value(height).key("interrupted").value(interrupted());
        json.key("ended").value(ended);
        json.key("files_seconds").value(files_seconds).key("files").begin_array();
        for (const auto& f : files)
            json.value(f);
        json.end_array().end_object();
        print("%s\n", json.str().c_str());
    } else {
        print("captured %u frame%s of %u x %u pixels in %.2f s (%.1f frames/s), %llu dropped by the host, "
              "%llu missing from the sequence%s; files on the disk %.2f s later\n",
              done, done == 1 ? "" : "s", width, height, seconds, rate,
              static_cast<unsigned long long>(sequence.dropped()), static_cast<unsigned long long>(sequence.missing()),
              interrupted() ? ", interrupted" : (ended ? "; the recording has ended" : ""), files_seconds);
        // The 9 files of a single frame under --output are listed one by one. The short form uses
        // front and back, which is fine because the list has at least 17 entries there.
        if (files.size() <= 16) {
            for (const auto& f : files)
                print("  %s\n", f.c_str());
        } else {
            print("  %zu files, from %s to %s\n", files.size(), files.front().c_str(), files.back().c_str());
        }
    }
    // 130 is the shell's usual status for a program ended by Ctrl+C (128 plus signal 2). The files
    // and the summary are complete by then.
    return interrupted() ? 130 : kExitOk;
}

}  // namespace lirexctl
