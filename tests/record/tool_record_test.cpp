// lirexctl record, inspect and --playback against the virtual module, and
// the recordings it writes read by the third-party readers.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "lirexctl/run_tool.h"
#include "mcap_files.h"
#include "recording_lines.h"

namespace lirex::record::test {
namespace {

using lirexctl::test::lines_of;
using lirexctl::test::run_tool;
using lirexctl::test::ToolRun;
using mcap::test::ScratchDir;

// Gives an empty string when no line matches. A search for some text in that result then finds
// nothing, so a missing line fails the caller's expectation instead of needing a check of its own.
std::string first_line_with(const std::string& text, const std::string& fragment)
{
    for (const auto& line : lines_of(text))
        if (line.find(fragment) != std::string::npos)
            return line;
    return {};
}

// The raw frames of a recording as the project's reader decodes them.
std::vector<RawFrameMessage> raw_frames(const mcap::Reader& reader, std::vector<std::vector<uint8_t>>& storage)
{
    // Each message is copied into storage and decoded from the copy, so a pointer that a frame
    // keeps into its bytes stays good after the callback returns. When storage grows, the inner
    // vectors are moved and keep their buffers. The caller must keep storage alive for as long as
    // it uses the frames.
    std::vector<RawFrameMessage> frames;
    (void)reader.for_each_message([&](const mcap::MessageView& m) {
        if (reader.channels().at(m.channel_id).topic != kRawTopic)
            return true;
        storage.emplace_back(m.data, m.data + m.size);
        RawFrameMessage f;
        EXPECT_TRUE(decode(storage.back().data(), storage.back().size(), f));
        frames.push_back(f);
        return true;
    });
    return frames;
}

TEST(LirexctlRecord, RecordsInspectsAndPlaysBackInEachCompression)
{
    // Each compression gets its own file, checked first through the project's reader and then
    // through the inspect command. The files are kept until the end, where the independent reader
    // reads them all in one run.
    ScratchDir dir;
    std::vector<std::string> files;
    for (const char* compression : {"lz4", "zstd", "none"}) {
        const std::string path = dir.file(std::string("rec-") + compression + ".mcap");
        const ToolRun rec = run_tool({"--virtual", "record", path, "--frames", "12", "--derived", "--compression",
                                      compression});
        ASSERT_EQ(rec.exit_code, 0) << rec.err;
        EXPECT_NE(rec.out.find("recorded 12 frames"), std::string::npos) << rec.out;
        EXPECT_NE(rec.out.find("dropped 0 by the recorder"), std::string::npos) << rec.out;
        files.push_back(path);

        mcap::Reader reader;
        ASSERT_TRUE(reader.open(path).ok());
        EXPECT_FALSE(reader.cut());
        EXPECT_TRUE(reader.verify().ok()) << reader.verify().message();
        std::vector<std::vector<uint8_t>> storage;
        const auto frames = raw_frames(reader, storage);
        // An ASSERT, because the code below reads frames[0] and must not run on an empty list.
        ASSERT_EQ(frames.size(), 12u);
        // Starts at 1 so that each frame has one before it. Both the sequence and the clock must
        // rise strictly; an equal value counts as a failure too.
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_GT(frames[i].sequence, frames[i - 1].sequence);
            EXPECT_GT(frames[i].monotonic_ns, frames[i - 1].monotonic_ns);
        }
        // Every sample takes two bytes, so 1000 samples would need a size of 2000.
        EXPECT_EQ(frames[0].size, size_t{frames[0].layout.samples} * 2);

        const ToolRun inspect = run_tool({"inspect", path});
        ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
        EXPECT_NE(inspect.out.find("complete"), std::string::npos) << inspect.out;
        EXPECT_NE(first_line_with(inspect.out, "compression").find(compression == std::string("none") ? "none" : compression),
                  std::string::npos)
            << inspect.out;
        // The count is looked for in the topic's own line, so another topic that happens to have
        // 12 messages can't satisfy the check.
        EXPECT_NE(first_line_with(inspect.out, "/lirex/raw").find("12 messages"), std::string::npos) << inspect.out;
        EXPECT_NE(first_line_with(inspect.out, "/lirex/points").find("sensor_msgs/msg/PointCloud2"), std::string::npos);
        EXPECT_NE(inspect.out.find("settings at start:"), std::string::npos);
        EXPECT_NE(first_line_with(inspect.out, "recording:").find("dropped_by_recorder 0"), std::string::npos)
            << inspect.out;
        // The same count of dropped frames must also appear in the JSON form, which has no space
        // after the colon.
        const ToolRun inspect_json = run_tool({"inspect", path, "--json"});
        EXPECT_NE(inspect_json.out.find("\"dropped_by_recorder\":0"), std::string::npos) << inspect_json.out;
    }

    // Every recording, read by @mcap/core and decoded from its schemas.
    std::string command = std::string("node ") + LIREX_INDEPENDENT_READER + " " + LIREX_NPM_DIR;
    // The command is run by a shell, hence the single quotes around each path.
    for (const auto& f : files)
        command += " '" + f + "'";
    std::string out;
    ASSERT_EQ(run_command(command, out), 0) << out;
    for (const auto& path : files) {
        mcap::Reader reader;
        ASSERT_TRUE(reader.open(path).ok());
        // The output covers all three files, so it is read from the top again for each path.
        std::istringstream lines(out);
        const auto own = message_lines(reader);
        std::vector<std::string> theirs;
        bool in_file = false;
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 tests only the start of the line. A "file " line opens a
            // section and decides whether the "msg " lines after it belong to this path. Only the
            // base name is compared, for instance rec-lz4.mcap, which differs for each
            // compression.
            if (line.rfind("file ", 0) == 0)
                in_file = line.find(path.substr(path.rfind('/') + 1)) != std::string::npos;
            else if (in_file && line.rfind("msg ", 0) == 0)
                theirs.push_back(line);
        }
        // Comparing whole vectors checks the order and the number of messages as well as their
        // text.
        EXPECT_EQ(theirs, own) << path;
    }
}

TEST(LirexctlRecord, ACutRecordingSaysSoAndStillPlays)
{
    ScratchDir dir;
    const std::string path = dir.file("whole.mcap");
    const ToolRun rec = run_tool({"--virtual", "record", path, "--frames", "30", "--compression", "lz4"});
    ASSERT_EQ(rec.exit_code, 0) << rec.err;
    mcap::Reader whole;
    ASSERT_TRUE(whole.open(path).ok());
    // With two chunks or more, a cut inside the last one still leaves at least one whole chunk to
    // play.
    ASSERT_GE(whole.chunks().size(), 2u);
    const auto bytes = mcap::test::read_bytes(path);
    const auto& last = whole.chunks().back();
    const std::string cut = dir.file("cut.mcap");
    // Keeps everything before the last chunk and a third of that chunk. With offset 6000 and
    // length 900 the new file has 6300 bytes, and whatever followed in the whole file is gone.
    mcap::test::write_bytes(cut, bytes.data(), last.offset + last.length / 3);

    const ToolRun inspect = run_tool({"inspect", cut});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("CUT OFF"), std::string::npos) << inspect.out;

    mcap::Reader reader;
    ASSERT_TRUE(reader.open(cut).ok());
    const uint64_t frames = reader.statistics().channel_message_counts.at(0);
    // Some frames must survive and some must be missing. With 0 there would be nothing to play,
    // and with all 30 the cut would have taken no frame away.
    ASSERT_GT(frames, 0u);
    ASSERT_LT(frames, 30u);
    // The cut file is played through the stream command, which must end with success although the
    // recording has no proper end.
    const ToolRun play = run_tool({"--playback", cut, "--fast", "stream", "--seconds", "2"});
    ASSERT_EQ(play.exit_code, 0) << play.err;
    EXPECT_NE(play.out.find("frames"), std::string::npos) << play.out;
}

TEST(LirexctlRecord, PlaybackAnswersGetWithTheRecordedSettings)
{
    ScratchDir dir;
    const std::string path = dir.file("settings.mcap");
    // Each call is a tool run of its own, so the new settings must outlive the run that made them
    // to reach the recording. The order matters: set, record, reset, then play.
    ASSERT_EQ(run_tool({"--virtual", "set", "tx-fall-rise", "3", "7"}).exit_code, 0);
    ASSERT_EQ(run_tool({"--virtual", "set", "dout-b-scale", "1234"}).exit_code, 0);
    ASSERT_EQ(run_tool({"--virtual", "record", path, "--frames", "3"}).exit_code, 0);
    // The virtual module back at its defaults: what playback reports comes
    // from the recording.
    ASSERT_EQ(run_tool({"sim", "--reset"}).exit_code, 0);
    // Fall and rise are set to different values, so swapping the two would show.
    const ToolRun played = run_tool({"--playback", path, "get", "tx-fall-rise"});
    ASSERT_EQ(played.exit_code, 0) << played.err;
    EXPECT_NE(played.out.find("fall 3, rise 7"), std::string::npos) << played.out;
    EXPECT_NE(run_tool({"--playback", path, "get", "dout-b-scale"}).out.find("1234"), std::string::npos);
    // Playing a recording leaves the virtual module's own settings alone.
    EXPECT_NE(run_tool({"--virtual", "get", "dout-b-scale"}).out.find("4096"), std::string::npos);
    // info must name the recording as its source, not only succeed.
    const ToolRun info = run_tool({"--playback", path, "info"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("playing " + path), std::string::npos) << info.out;
}

// Two exit codes are told apart here: 2 for arguments that make no sense, and 4 for a file that
// can't be opened, read or written.
TEST(LirexctlRecord, RefusesBadArgumentsBeforeOpeningAnything)
{
    ScratchDir dir;
    EXPECT_EQ(run_tool({"--virtual", "record"}).exit_code, 2);
    EXPECT_EQ(run_tool({"--virtual", "record", dir.file("x.mcap"), "--compression", "gzip"}).exit_code, 2);
    EXPECT_EQ(run_tool({"inspect", dir.file("absent.mcap")}).exit_code, 4);
    const ToolRun absent = run_tool({"--playback", dir.file("absent.mcap"), "stream"});
    EXPECT_EQ(absent.exit_code, 4);
    // The whole text is compared, including the final newline, so any extra output on standard
    // error fails the test.
    EXPECT_EQ(absent.err, "lirexctl: cannot open " + dir.file("absent.mcap") + ": No such file or directory\n");
    // The file is absent too, yet the result is 2 and not 4: the clash between the two sources is
    // found before the file is opened.
    EXPECT_EQ(run_tool({"--playback", dir.file("absent.mcap"), "--virtual", "stream"}).exit_code, 2);
    // A pipe is refused at once, not waited on for a writer.
    const std::string pipe = dir.file("pipe.mcap");
    // Nobody ever writes to this pipe, so a plain blocking open for reading would hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(run_tool({"inspect", pipe}, 30).exit_code, 4);
    EXPECT_EQ(run_tool({"--playback", pipe, "stream"}, 30).exit_code, 4);
    // --fast is refused without a recording to play.
    EXPECT_EQ(run_tool({"--fast", "--virtual", "stream"}).exit_code, 2);
    // On Linux /dev/full opens normally and fails every write for lack of space, so this reaches
    // the error path of writing, not the one of opening.
    const ToolRun full = run_tool({"--virtual", "record", "/dev/full", "--frames", "2"});
    EXPECT_EQ(full.exit_code, 4) << full.err;
    EXPECT_NE(full.err.find("No space left"), std::string::npos) << full.err;
}

// Every command that takes frames from a recording stops at its end, with
// a summary, whatever count or time it was asked for.
TEST(LirexctlRecord, TheEndOfARecordingEndsEveryCommand)
{
    ScratchDir dir;
    const std::string path = dir.file("five.mcap");
    ASSERT_EQ(run_tool({"--virtual", "record", path, "--frames", "5"}).exit_code, 0);

    // 20 frames are asked for and only 5 exist. The played frames are recorded into a second file,
    // and the count reported must be what really came.
    const ToolRun again = run_tool({"--playback", path, "--fast", "record", dir.file("again.mcap"), "--frames", "20"}, 60);
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("recorded 5 frames"), std::string::npos) << again.out;

    // No count, no time and no --fast: the end of the recording is the only thing here that stops
    // the stream.
    const ToolRun stream = run_tool({"--playback", path, "stream"}, 60);
    ASSERT_EQ(stream.exit_code, 0) << stream.err;
    EXPECT_NE(stream.out.find("5 frames in"), std::string::npos) << stream.out;
    EXPECT_NE(stream.out.find("the recording has ended"), std::string::npos) << stream.out;
    EXPECT_EQ(stream.out.find("latency"), std::string::npos) << "a recorded stamp is no latency: " << stream.out;

    // Here too the request for 20 is cut down to the 5 recorded frames, and the run still counts
    // as a success.
    const ToolRun capture = run_tool(
        {"--playback", path, "--fast", "capture", "--frames", "20", "--output", dir.file("replay") + "/"}, 60);
    ASSERT_EQ(capture.exit_code, 0) << capture.err;
    EXPECT_NE(capture.out.find("captured 5 frames"), std::string::npos) << capture.out;
    EXPECT_NE(capture.out.find("the recording has ended"), std::string::npos) << capture.out;
#ifdef LIREX_HAVE_ROS2
    // publish hands on the newest frame and may drop one a busy host had no
    // time for: every recorded frame is taken, and then it stops.
    const ToolRun publish =
        run_tool({"--json", "--playback", path, "--fast", "publish", "--frames", "20", "--domain", "91"}, 60);
    ASSERT_EQ(publish.exit_code, 0) << publish.err;
    EXPECT_NE(publish.out.find("\"summary\":true"), std::string::npos) << publish.out;
    // The comma after the 5 is part of the search, so a count such as 50 does not match.
    EXPECT_NE(publish.out.find("\"acquired\":5,"), std::string::npos) << publish.out;
#endif
}

// A recording with a damaged chunk: inspect and the playing stream say
// what is lost, and the frames after it still play.
TEST(LirexctlRecord, DamageIsReportedByInspectAndByThePlayback)
{
    ScratchDir dir;
    const std::string path = dir.file("twenty.mcap");
    ASSERT_EQ(run_tool({"--virtual", "record", path, "--frames", "20"}).exit_code, 0);
    mcap::Reader reader;
    ASSERT_TRUE(reader.open(path).ok());
    // A second chunk is needed so that frames remain to be played after the damaged one.
    ASSERT_GE(reader.chunks().size(), 2u);
    std::vector<uint8_t> bytes = mcap::test::read_bytes(path);
    const mcap::ChunkInfo first = reader.chunks().front();
    // Flips one bit a third of the compressed size before the end of the chunk. With a length of
    // 1000 and a compressed size of 900 that is byte 700 of the chunk, inside the compressed data.
    // The file keeps its size, so all offsets in it still hold.
    bytes[first.offset + first.length - first.compressed_size / 3] ^= 0x20;
    const std::string bad = dir.file("flipped.mcap");
    mcap::test::write_bytes(bad, bytes.data(), bytes.size());

    const ToolRun inspect = run_tool({"inspect", bad});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    EXPECT_EQ(inspect.out.find("complete"), std::string::npos) << inspect.out;
    EXPECT_NE(inspect.out.find("DAMAGED"), std::string::npos) << inspect.out;
    // The damage lies in a chunk that holds frames, so inspect must not place it elsewhere.
    EXPECT_EQ(inspect.out.find("outside the frames' chunks"), std::string::npos) << inspect.out;
    const std::string lost_line = first_line_with(inspect.out, "frames lost");
    unsigned long long lost = 0;
    // Takes the number behind the last ": " of the line, so a line ending in ": 7 frames lost"
    // gives 7.
    ASSERT_EQ(std::sscanf(lost_line.substr(lost_line.rfind(": ") + 2).c_str(), "%llu frames lost", &lost), 1)
        << inspect.out;

    const ToolRun stream = run_tool({"--playback", bad, "--fast", "stream"}, 60);
    ASSERT_EQ(stream.exit_code, 0) << stream.err;
    EXPECT_NE(stream.out.find("the recording has ended"), std::string::npos) << stream.out;
    EXPECT_NE(stream.out.find("damaged parts"), std::string::npos) << stream.out;
    const std::string summary = first_line_with(stream.out, " frames in ");
    unsigned long long played = 0;
    ASSERT_EQ(std::sscanf(summary.c_str(), "%llu frames in", &played), 1) << stream.out;
    EXPECT_GT(played, 0u) << "the chunks after the damaged one play";
    // Every recorded frame is either played or counted as lost, never both and never neither: with
    // 8 lost, 12 must play. The two numbers come from different commands, so this also checks that
    // inspect and playback agree.
    EXPECT_EQ(played + lost, 20u) << inspect.out << stream.out;
    // The stream's own summary must name the same loss that inspect reported.
    EXPECT_NE(summary.find(std::to_string(lost) + " lost in damaged parts"), std::string::npos) << stream.out;
}

// record writes a new file in place of a link at its path, as capture
// does, and on a file size limit says what the file holds.
TEST(LirexctlRecord, RecordReplacesALinkAndReportsWhatAFullFileHolds)
{
    // The first half shows that the file behind the link is not written through. The second half
    // fills a file up to a size limit and compares the report with what can be read back.
    ScratchDir dir;
    const std::string target = dir.file("precious.txt");
    mcap::test::write_bytes(target, reinterpret_cast<const uint8_t*>("keep"), 4);
    const std::string link = dir.file("link.mcap");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(run_tool({"--virtual", "record", link, "--frames", "2"}).exit_code, 0);
    // The four bytes must be unchanged; writing through the link would have replaced them.
    EXPECT_EQ(mcap::test::read_bytes(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    struct stat st {};
    // lstat looks at the path itself. stat would follow a link that was still there and report its
    // target as a regular file, so the check would prove nothing.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // Room for one 4 MiB chunk of uncompressed frames, not two.
    const std::string full = dir.file("full.mcap");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
    // the soft one again without privileges. Programs started from here inherit the limit.
    rlimit small = saved;
    // 6 << 20 is 6291456 bytes, between one chunk of 4 MiB and two.
    small.rlim_cur = 6 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const ToolRun rec = run_tool({"--virtual", "record", full, "--frames", "25", "--compression", "none"});
    // The limit is restored before anything about the run is checked, so a failed check can't
    // leave it in force for the tests that follow.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write beyond the limit raises SIGXFSZ, which ends a process by default. The tool must
    // instead exit by itself and report the failure.
    EXPECT_EQ(rec.exit_code, 4) << rec.err;
    mcap::Reader reader;
    ASSERT_TRUE(reader.open(full).ok());
    std::vector<std::vector<uint8_t>> storage;
    const size_t readable = raw_frames(reader, storage).size();
    // At least one frame must be readable and not all 25, or the limit did not strike in the
    // middle of the recording.
    ASSERT_GT(readable, 0u);
    ASSERT_LT(readable, 25u);
    // The tool must report the frames a reader gets back from the file, not the number it took
    // from the module.
    EXPECT_NE(rec.out.find("recorded " + std::to_string(readable) + " frames"), std::string::npos)
        << rec.out << " while the file holds " << readable;
}

}  // namespace
}  // namespace lirex::record::test
