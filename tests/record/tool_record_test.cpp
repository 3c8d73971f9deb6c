// lirexctl record, inspect and --playback against the virtual module, and
// the recordings it writes read by the third-party readers.

#include <gtest/gtest.h>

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
        ASSERT_EQ(frames.size(), 12u);
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_GT(frames[i].sequence, frames[i - 1].sequence);
            EXPECT_GT(frames[i].monotonic_ns, frames[i - 1].monotonic_ns);
        }
        EXPECT_EQ(frames[0].size, size_t{frames[0].layout.samples} * 2);

        const ToolRun inspect = run_tool({"inspect", path});
        ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
        EXPECT_NE(inspect.out.find("complete"), std::string::npos) << inspect.out;
        EXPECT_NE(first_line_with(inspect.out, "compression").find(compression == std::string("none") ? "none" : compression),
                  std::string::npos)
            << inspect.out;
        EXPECT_NE(first_line_with(inspect.out, "/lirex/raw").find("12 messages"), std::string::npos) << inspect.out;
        EXPECT_NE(first_line_with(inspect.out, "/lirex/points").find("sensor_msgs/msg/PointCloud2"), std::string::npos);
        EXPECT_NE(inspect.out.find("settings at start:"), std::string::npos);
        EXPECT_NE(first_line_with(inspect.out, "recording:").find("dropped_by_recorder 0"), std::string::npos)
            << inspect.out;
        const ToolRun inspect_json = run_tool({"inspect", path, "--json"});
        EXPECT_NE(inspect_json.out.find("\"dropped_by_recorder\":0"), std::string::npos) << inspect_json.out;
    }

    // Every recording, read by @mcap/core and decoded from its schemas.
    std::string command = std::string("node ") + LIREX_INDEPENDENT_READER + " " + LIREX_NPM_DIR;
    for (const auto& f : files)
        command += " '" + f + "'";
    std::string out;
    ASSERT_EQ(run_command(command, out), 0) << out;
    for (const auto& path : files) {
        mcap::Reader reader;
        ASSERT_TRUE(reader.open(path).ok());
        std::istringstream lines(out);
        const auto own = message_lines(reader);
        std::vector<std::string> theirs;
        bool in_file = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("file ", 0) == 0)
                in_file = line.find(path.substr(path.rfind('/') + 1)) != std::string::npos;
            else if (in_file && line.rfind("msg ", 0) == 0)
                theirs.push_back(line);
        }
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
    ASSERT_GE(whole.chunks().size(), 2u);
    const auto bytes = mcap::test::read_bytes(path);
    const auto& last = whole.chunks().back();
    const std::string cut = dir.file("cut.mcap");
    mcap::test::write_bytes(cut, bytes.data(), last.offset + last.length / 3);

    const ToolRun inspect = run_tool({"inspect", cut});
    ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
    EXPECT_NE(inspect.out.find("CUT OFF"), std::string::npos) << inspect.out;

    mcap::Reader reader;
    ASSERT_TRUE(reader.open(cut).ok());
    const uint64_t frames = reader.statistics().channel_message_counts.at(0);
    ASSERT_GT(frames, 0u);
    ASSERT_LT(frames, 30u);
    const ToolRun play = run_tool({"--playback", cut, "--fast", "stream", "--seconds", "2"});
    ASSERT_EQ(play.exit_code, 0) << play.err;
    EXPECT_NE(play.out.find("frames"), std::string::npos) << play.out;
}

TEST(LirexctlRecord, PlaybackAnswersGetWithTheRecordedSettings)
{
    ScratchDir dir;
    const std::string path = dir.file("settings.mcap");
    ASSERT_EQ(run_tool({"--virtual", "set", "tx-fall-rise", "3", "7"}).exit_code, 0);
    ASSERT_EQ(run_tool({"--virtual", "set", "dout-b-scale", "1234"}).exit_code, 0);
    ASSERT_EQ(run_tool({"--virtual", "record", path, "--frames", "3"}).exit_code, 0);
    // The virtual module back at its defaults: what playback reports comes
    // from the recording.
    ASSERT_EQ(run_tool({"sim", "--reset"}).exit_code, 0);
    const ToolRun played = run_tool({"--playback", path, "get", "tx-fall-rise"});
    ASSERT_EQ(played.exit_code, 0) << played.err;
    EXPECT_NE(played.out.find("fall 3, rise 7"), std::string::npos) << played.out;
    EXPECT_NE(run_tool({"--playback", path, "get", "dout-b-scale"}).out.find("1234"), std::string::npos);
    // Playing a recording leaves the virtual module's own settings alone.
    EXPECT_NE(run_tool({"--virtual", "get", "dout-b-scale"}).out.find("4096"), std::string::npos);
    const ToolRun info = run_tool({"--playback", path, "info"});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("playing " + path), std::string::npos) << info.out;
}

TEST(LirexctlRecord, RefusesBadArgumentsBeforeOpeningAnything)
{
    ScratchDir dir;
    EXPECT_EQ(run_tool({"--virtual", "record"}).exit_code, 2);
    EXPECT_EQ(run_tool({"--virtual", "record", dir.file("x.mcap"), "--compression", "gzip"}).exit_code, 2);
    EXPECT_EQ(run_tool({"inspect", dir.file("absent.mcap")}).exit_code, 4);
    const ToolRun absent = run_tool({"--playback", dir.file("absent.mcap"), "stream"});
    EXPECT_EQ(absent.exit_code, 4);
    EXPECT_EQ(absent.err, "lirexctl: cannot open " + dir.file("absent.mcap") + ": No such file or directory\n");
    EXPECT_EQ(run_tool({"--playback", dir.file("absent.mcap"), "--virtual", "stream"}).exit_code, 2);
    EXPECT_EQ(run_tool({"--fast", "--virtual", "stream"}).exit_code, 2);
    const ToolRun full = run_tool({"--virtual", "record", "/dev/full", "--frames", "2"});
    EXPECT_EQ(full.exit_code, 4) << full.err;
    EXPECT_NE(full.err.find("No space left"), std::string::npos) << full.err;
}

}  // namespace
}  // namespace lirex::record::test
