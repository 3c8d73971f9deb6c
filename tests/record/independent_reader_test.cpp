/*
 * Checks recordings by letting Node scripts, run as separate processes, read them and comparing
 * the text they print with lines built from the project's own mcap::Reader. write_synthetic makes
 * the files, independent runs the script over a list of them, and expect_same_view compares first
 * the lines about each file and then the message lines. The second test hands a single file to
 * another script and relies on its exit status and the topic count it prints.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mcap_files.h"
#include "record/recording_file.h"
#include "recording_lines.h"

namespace lirex::record::test {
namespace {

using mcap::test::ScratchDir;

// rfind with position 0 can match only at the start of the line, so this is a prefix test. A
// prefix that ends in a space matches a whole word: "msg /lirex/raw " does not pick up a topic
// whose name merely begins that way.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

// The independent reader's lines for files (every "msg", "file", "stream"
// and "channel" line).
std::string independent(const std::vector<std::string>& files)
{
    // Each path is put in single quotes so that spaces survive the command line; a path must
    // therefore not contain a single quote itself.
    std::string command = std::string("node ") + LIREX_INDEPENDENT_READER + " " + LIREX_NPM_DIR;
    for (const auto& f : files)
        command += " '" + f + "'";
    std::string out;
    const int status = run_command(command, out);
    // A fatal ASSERT needs a function that returns void, so a failing script is only noted here
    // and the caller goes on to compare whatever was printed.
    EXPECT_EQ(status, 0) << out;
    return out;
}

// A small recording made without the library: settings, frames of a
// 12 x 5 layout with NaN points, derived messages, in one compression.
void write_synthetic(const std::string& path, mcap::Compression c, int frames)
{
    RecordingFile file;
    RecordingOptions options;
    options.compression = c;
    options.derived = true;
    options.chunk_size = 8 * 1024;
    ASSERT_TRUE(file.open(path, options).ok());
    SettingsMessage s;
    s.realtime_ns = 1'700'000'000'123'456'789;
    s.reason = "start";
    s.module_settings = true;
    s.pulsing = {0, 12, 1, 3, 0, 0};
    s.data_format = 2;
    s.layout = {1, 3, 12, 5, 12, 5, 120, 4};
    s.stream_formats = {{24, 5, 16, 333333}};
    s.stream_format_index = 0;
    s.calibration = {0xC0, 0xCA, 0x01, 0x02};
    ASSERT_TRUE(file.write_settings(s).ok());
    for (int f = 0; f < frames; ++f) {
        RawFrameMessage m;
        // Six frames get the sequence numbers 100, 101, 102, 104, 105 and 106. The test below
        // looks for 104 in the fourth raw message, so changing the gap means changing that check
        // too.
        m.sequence = 100 + f + (f > 2 ? 1 : 0);  // a gap after the third
        // The time step is multiplied as an int, which holds it up to f = 64 (2'133'333'312);
        // recordings of more than 65 frames would need a wider type.
        m.monotonic_ns = 5'000'000'000 + f * 33'333'333;
        m.realtime_ns = s.realtime_ns + f * 33'333'333;
        m.data_format = 2;
        m.channels = 2;
        m.layout = s.layout;
        std::vector<uint8_t> raw(240);
        for (size_t i = 0; i < raw.size(); ++i)
            raw[i] = static_cast<uint8_t>(i * 3 + f);
        // The message only points at raw. The same m is passed on to write_derived below, so raw
        // has to live until the end of the iteration.
        m.data = raw.data();
        m.size = raw.size();
        ASSERT_TRUE(file.write_raw(m).ok());
        bus::BusFrame derived;
        derived.sequence = m.sequence;
        derived.realtime_ns = m.realtime_ns;
        derived.lines = 5;
        derived.pulses = 12;
        derived.xyzi.resize(60 * 4);
        derived.range.resize(60);
        derived.intensity.resize(60);
        for (size_t p = 0; p < 60; ++p) {
            // Points 0, 7, 14 and so on up to 56, nine of the 60, are invalid: x, y and z are NaN
            // and the range is 0, while the intensity keeps its value. The comparison thus covers
            // NaN in the point data as well.
            const bool valid = p % 7 != 0;
            const float nan = std::numeric_limits<float>::quiet_NaN();
            derived.xyzi[4 * p] = valid ? 0.01f * p : nan;
            derived.xyzi[4 * p + 1] = valid ? -0.02f * f : nan;
            derived.xyzi[4 * p + 2] = valid ? 1.5f : nan;
            derived.xyzi[4 * p + 3] = static_cast<float>(p);
            derived.range[p] = valid ? static_cast<uint16_t>(300 + p) : 0;
            derived.intensity[p] = static_cast<uint16_t>(f * 60 + p);
        }
        ASSERT_TRUE(file.write_derived(m, derived).ok());
    }
    ASSERT_TRUE(file.finish({static_cast<uint64_t>(frames), 0, 0, 1}).ok());
}

// Compares the independent reader's view of each file with the project's.
void expect_same_view(const std::string& out, const std::vector<std::string>& files)
{
    for (const auto& path : files) {
        mcap::Reader reader;
        ASSERT_TRUE(reader.open(path).ok());
        // For a path without a slash, rfind returns npos, and adding 1 wraps to 0, so the whole
        // path is the name.
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto stream = lines_starting(out, "stream " + name + " ");
        ASSERT_EQ(stream.size(), 1u) << out;
        // For a cut file only the early end and the message count are compared; the count comes
        // from what the project's reader could still find.
        if (reader.cut()) {
            EXPECT_EQ(stream[0], "stream " + name + " ends-early messages " +
                                     std::to_string(reader.statistics().message_count));
            continue;
        }
        EXPECT_EQ(stream[0], "stream " + name + " done messages " + std::to_string(reader.statistics().message_count));
        const auto header = lines_starting(out, "file " + name + " ");
        ASSERT_EQ(header.size(), 1u) << out;
        // The first chunk speaks for the whole file. An empty compression name is printed as
        // "none", and a file without chunks as "-".
        const std::string compression =
            reader.chunks().empty() ? "-" : (reader.chunks()[0].compression.empty() ? "none" : reader.chunks()[0].compression);
        EXPECT_EQ(header[0], "file " + name + " complete ros2 " + compression + " chunks " +
                                 std::to_string(reader.chunks().size()) + " messages " +
                                 std::to_string(reader.statistics().message_count));
    }
    // The "msg" lines come file after file, in file order.
    std::vector<std::string> own;
    // Cut files add nothing to this list, so the sizes below agree only if the independent reader
    // prints no "msg" lines for them either. The order of files must be the one given to
    // independent, since lines are compared by position.
    for (const auto& path : files) {
        mcap::Reader reader;
        ASSERT_TRUE(reader.open(path).ok());
        if (reader.cut())
            continue;
        const auto lines = message_lines(reader);
        own.insert(own.end(), lines.begin(), lines.end());
    }
    const auto theirs = lines_starting(out, "msg ");
    ASSERT_EQ(theirs.size(), own.size());
    for (size_t i = 0; i < own.size(); ++i)
        EXPECT_EQ(theirs[i], own[i]);
}

TEST(IndependentReader, DecodesEveryChannelOfSyntheticRecordingsInEachCompression)
{
    ScratchDir dir;
    std::vector<std::string> files;
    // The order matters below: files[1], the Lz4 recording, is the one that gets cut.
    for (const auto& [c, name] : {std::pair{mcap::Compression::None, "none.mcap"},
                                  std::pair{mcap::Compression::Lz4, "lz4.mcap"},
                                  std::pair{mcap::Compression::Zstd, "zstd.mcap"}}) {
        files.push_back(dir.file(name));
        write_synthetic(files.back(), c, 6);
    }
    // And one cut in its last chunk: the stream reader ends early at the
    // same message the project's scan does.
    const auto whole = mcap::test::read_bytes(files[1]);
    mcap::Reader complete;
    ASSERT_TRUE(complete.open(files[1]).ok());
    const mcap::ChunkInfo last = complete.chunks().back();
    files.push_back(dir.file("cut.mcap"));
    // Stopping halfway through the last chunk keeps the earlier chunks whole and drops everything
    // after it. With the chunk at 1000 and 600 bytes long, 1300 bytes are written.
    mcap::test::write_bytes(files.back(), whole.data(), last.offset + last.length / 2);

    const std::string out = independent(files);
    expect_same_view(out, files);
    mcap::Reader cut;
    ASSERT_TRUE(cut.open(files.back()).ok());
    EXPECT_LT(cut.statistics().message_count, complete.statistics().message_count)
        << "the cut chunk's messages are not read";
    const auto raws = lines_starting(out, "msg /lirex/raw ");
    // Three complete files of six frames each give 18; the cut one contributes none.
    ASSERT_EQ(raws.size(), 18u);
    EXPECT_NE(raws[3].find("raw 104 "), std::string::npos) << "sequence numbers as recorded: " << raws[3];
    EXPECT_EQ(lines_starting(out, "msg /lirex/points ").size(), 18u);
    EXPECT_EQ(lines_starting(out, "channel /lirex/depth/image_raw sensor_msgs/msg/Image cdr 6").size(), 3u);
    EXPECT_EQ(lines_starting(out, "channel /lirex/range/image_raw sensor_msgs/msg/Image cdr 6").size(), 3u);
    const auto transforms = lines_starting(out, "msg /tf_static ");
    ASSERT_EQ(transforms.size(), 3u);  // one a complete file
    EXPECT_NE(transforms[0].find(" tf 2 "), std::string::npos) << transforms[0];
}

// What ROS 2's tools read of a recording: its rosbag2 metadata, /tf_static
// and the lirex_msgs schemas, which must be the message package's files.
TEST(IndependentReader, ARecordingIsARos2BagWithTheMessagePackagesDefinitions)
{
    ScratchDir dir;
    const std::string file = dir.file("bag.mcap");
    write_synthetic(file, mcap::Compression::Zstd, 4);
    std::string out;
    const int status = run_command(std::string("node ") + LIREX_BAG_CHECK + " " + LIREX_NPM_DIR + " '" + file + "' " +
                                       LIREX_MSG_DIR,
                                   out);
    EXPECT_EQ(status, 0) << out;
    // The count covers all that write_synthetic records with derived messages switched on, so a
    // topic added to or taken from such recordings changes it.
    EXPECT_NE(out.find("bag check: 7 topics"), std::string::npos) << out;
}

}  // namespace
}  // namespace lirex::record::test
