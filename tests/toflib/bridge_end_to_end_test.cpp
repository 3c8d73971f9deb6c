#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "lirex/lirex_sim.h"
#include "lirex/toflib.h"
#include "platform/time_limits_test_seam.h"
#include "sim/control/faults.h"
#include "sim/faces.h"
#include "sim/tof_settings.h"
#include "sim/video/video_bridge.h"
#include "sim/control/virtual_module.h"
#include "sim/video/video_scene.h"
#include "toflib/stream_frames.h"

namespace {

// How the virtual module lays out its frames right now: by its interleave
// register (SPI device 4, address 27).
lirex::sim::InterleaveBy module_interleave()
{
    return lirex::sim::interleave_by_register(lirex::sim::virtual_module().with_settings(
        [](const lirex::sim::ModuleSettings& m) { return lirex::sim::spi_register(m, 4, 27); }));
}


using namespace std::chrono_literals;

// Linux keeps one directory per live thread under /proc/self/task, so counting the entries that
// don't start with a dot leaves out "." and "..". The result is 0 if the directory cannot be
// opened.
int thread_count()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
    }
    return count;
}

// Reads a little-endian 16-bit value; the index counts values, not bytes. Index 3 reads bytes 6
// and 7, and the bytes 0x34, 0x12 give 0x1234. The caller must keep index * 2 + 1 inside the
// frame.
uint16_t value_at(const std::vector<uint8_t>& frame, size_t index)
{
    return static_cast<uint16_t>(frame[index * 2] | frame[index * 2 + 1] << 8);
}

// The constructor clears leftovers of an earlier test before it installs the bridge, so a fault or
// a format list set there cannot reach this test's connect. The destructor uninstalls first and
// resets afterwards.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest()
    {
        lirex::sim::reset_video_bridge();
        lirex::sim::reset_tof_settings();
        lirex::sim::clear_faults();
        EXPECT_EQ(lirex::sim::install_video_bridge(), 0);
    }
    ~BridgeTest() override
    {
        lirex::sim::uninstall_video_bridge();
        lirex::sim::reset_video_bridge();
        lirex::sim::clear_faults();
    }

    // Connects with standard output captured, which keeps the text printed on the way out of the
    // test log. Success needs both the return code and device type 2, so a connect that reports
    // another type counts as failed.
    bool connect(toflib_context* ctx)
    {
        ::testing::internal::CaptureStdout();
        int32_t type = 0;
        const int32_t rc = toflib_connect(ctx, &type);
        ::testing::internal::GetCapturedStdout();
        return rc == TOFLIB_OK && type == 2;
    }
};

TEST_F(BridgeTest, StreamsThePushedFramesAndLeavesNoThread)
{
    // A first thread makes sanitizer runtimes start their own helper
    // threads, so the count below is the steady one.
    std::thread([] {}).join();
    const int threads_before = thread_count();
    toflib_context* ctx = nullptr;
    ASSERT_EQ(toflib_create(&ctx), TOFLIB_OK);
    ASSERT_TRUE(connect(ctx));

    uint8_t count = 0;
    toflib_stream_format formats[16];
    ASSERT_EQ(toflib_stream_get_formats(ctx, &count, formats), TOFLIB_OK);
    ASSERT_EQ(count, 2);
    // Bytes per row divided by the 4 bytes of one pulse, which is two 16-bit values. A row 960
    // pixels wide at 16 bits is 1920 bytes, so 480 pulses; 1440 pixels give 720.
    EXPECT_EQ(formats[0].FrameWidth * formats[0].PixelBitCount / 8 / 4, 480u);
    EXPECT_EQ(formats[1].FrameWidth * formats[1].PixelBitCount / 8 / 4, 720u);
    EXPECT_EQ(formats[0].AvgTimePerFrame, 33333u);

    // One frame of format 0: 960 x 180 pixels of 2 bytes, or equally 720 lines of 120 pulses of 4
    // bytes.
    const size_t size = 345600;
    std::vector<uint8_t> first(size), second(size);
    // The two patterns differ from the first byte on (0 against 1), so a comparison of whole
    // buffers tells the frames apart and also catches a mix of both.
    for (size_t i = 0; i < size; ++i) {
        first[i] = static_cast<uint8_t>(i * 7);
        second[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    // Both frames are pushed before set_format starts the stream, so neither the scene nor a lone
    // first frame can be streamed ahead of them.
    ASSERT_EQ(LirexSim_PushFrame(first.data(), size), 0);
    ASSERT_EQ(LirexSim_PushFrame(second.data(), size), 0);

    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    int32_t frame_size = 0;
    ASSERT_EQ(toflib_get_frame_size(ctx, &frame_size), TOFLIB_OK);
    ASSERT_EQ(frame_size, static_cast<int32_t>(size));

    // Frames come in order: the first pushed, then the second repeated.
    std::vector<uint8_t> buffer(size, 0);
    // The call copies the newest frame, and the second may already have arrived by now, so either
    // one is right here. From the next call on only the second is.
    ASSERT_EQ(toflib_stream_get_frame(ctx, buffer.data()), TOFLIB_OK);
    EXPECT_TRUE(buffer == first || buffer == second);
    for (int i = 0; i < 3; ++i) {
        // Zeroing the buffer makes a call that returns OK without writing fail the comparison;
        // otherwise the previous copy would still match.
        std::fill(buffer.begin(), buffer.end(), 0);
        ASSERT_EQ(toflib_stream_get_frame(ctx, buffer.data()), TOFLIB_OK);
        EXPECT_TRUE(buffer == second) << "frame " << i;
    }

    // Back to the scene: a frame already queued may still be the pushed one.
    ASSERT_EQ(LirexSim_PushFrame(nullptr, 0), 0);
    // The expected picture is rendered from the same settings and interleave the bridge uses, so
    // it can be compared byte for byte.
    const auto scene = lirex::sim::render_scene(lirex::sim::tof_settings(), size, module_interleave());
    bool scene_seen = false;
    // The switch may take a few frames to show, hence up to ten tries. Until then a frame must be
    // exactly the second pushed one; anything else would be a torn or foreign frame.
    for (int i = 0; i < 10 && !scene_seen; ++i) {
        ASSERT_EQ(toflib_stream_get_frame(ctx, buffer.data()), TOFLIB_OK);
        scene_seen = buffer == scene;
        if (!scene_seen) {
            EXPECT_EQ(buffer, second);
        }
    }
    EXPECT_TRUE(scene_seen);

    EXPECT_EQ(toflib_stream_stop(ctx), TOFLIB_OK);
    EXPECT_EQ(toflib_disconnect(ctx), TOFLIB_OK);
    EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK);
    // Counted after destroy, when the context's threads must have been joined, not merely told to
    // end.
    EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(BridgeTest, ReadTakesConsecutiveFramesAtTheFormatsRate)
{
    toflib_context* ctx = nullptr;
    ASSERT_EQ(toflib_create(&ctx), TOFLIB_OK);
    ASSERT_TRUE(connect(ctx));
    ASSERT_EQ(toflib_stream_set_format(ctx, 1), TOFLIB_OK);  // 50 ms frames
    // set_format left the stream running. Stopping it makes toflib_read begin from an idle stream
    // and still deliver its three frames.
    ASSERT_EQ(toflib_stream_stop(ctx), TOFLIB_OK);
    // Room for three frames back to back, each 1440 x 360 pixels of 2 bytes, which is 1036800
    // bytes.
    std::vector<uint8_t> buffer(3 * 1036800, 0);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(toflib_read(ctx, 3, buffer.data()), TOFLIB_OK);
    const auto took = std::chrono::steady_clock::now() - begin;
    // Three frames 50 ms apart span at least two intervals, so a faster return would mean repeated
    // frames. The upper bound leaves room for a slow machine but not for a wait that times out.
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 1000ms);
    // Frames of the selected format's layout (2 x 360 pulses).
    const toflib_stream_format format{1440, 360, 16, 50000};
    const auto settings = lirex::sim::settings_for_format(lirex::sim::tof_settings(), format);
    // A row of 1440 pixels is 2880 bytes, or 720 pulses of 4 bytes. The 720 fired lines fold into
    // 360 rows, so the interleave is 2 and a line holds 720 / 2 = 360 pulses.
    EXPECT_EQ(settings.pulsing.interleave, 2u);
    EXPECT_EQ(settings.pulsing.pulsesPerLine, 360);
    const auto scene = lirex::sim::render_scene(settings, 1036800, module_interleave());
    // Compares the last of the three frames, which starts at twice the frame size, so the read
    // must have filled the buffer to its end.
    EXPECT_TRUE(std::equal(scene.begin(), scene.end(), buffer.begin() + 2 * 1036800));
    EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK);
}

TEST_F(BridgeTest, FramesCarryTheirSequenceCaptureTimeAndTheDropsBeforeThem)
{
    // A small, fast format: 10 ms frames.
    const toflib_stream_format formats[] = {{64, 4, 16, 10000}};
    // The list is set before connect, so that index 0 below selects this format.
    ASSERT_EQ(LirexSim_SetStreamFormats(formats, 1), 0);
    toflib_context* ctx = nullptr;
    ASSERT_EQ(toflib_create(&ctx), TOFLIB_OK);
    ASSERT_TRUE(connect(ctx));
    // Taken before the stream starts; together with the time read after the last frame it brackets
    // the capture times.
    const int64_t before = lirex::platform::monotonic_now_ns();
    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);

    // Consecutive frames: numbers from 0 up by one, times growing, stamped
    // on both clocks, none dropped while the reader keeps up.
    std::vector<krel::toflib::Frame> frames;
    for (int i = 0; i < 5; ++i) {
        auto frame = krel::toflib::take_next_frame(ctx, 1000ms);
        ASSERT_TRUE(frame) << i;
        frames.push_back(std::move(*frame));
    }
    const int64_t after = lirex::platform::monotonic_now_ns();
    EXPECT_EQ(frames[0].stamp().sequence, 0u);
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].stamp().sequence, frames[i - 1].stamp().sequence + 1);
        EXPECT_GT(frames[i].stamp().monotonic_ns, frames[i - 1].stamp().monotonic_ns);
        EXPECT_EQ(frames[i].dropped_before(), 0u);
    }
    for (const auto& f : frames) {
        EXPECT_GE(f.stamp().monotonic_ns, before);
        EXPECT_LE(f.stamp().monotonic_ns, after);
        EXPECT_EQ(f.sample_length(), 64u * 4 * 2);
        // The realtime stamp is the same instant: within a second of the
        // clocks' offset now.
        const int64_t offset = lirex::platform::stamp_of(0, 0).realtime_ns;
        EXPECT_LT(std::llabs(f.stamp().realtime_ns - f.stamp().monotonic_ns - offset), 1'000'000'000);
    }

    // Frames the bridge lost show as a gap in the numbers.
    ASSERT_EQ(LirexSim_SkipFrameSequence(3), 0);
    // Frames queued before the skip still arrive with a step of 1, so the gap may come late. Three
    // lost numbers make a step of 4, such as 7 followed by 11; another step fails at once.
    uint64_t last = frames.back().stamp().sequence;
    bool gap_seen = false;
    for (int i = 0; i < 20 && !gap_seen; ++i) {
        auto frame = krel::toflib::take_next_frame(ctx, 1000ms);
        ASSERT_TRUE(frame);
        const uint64_t n = frame->stamp().sequence;
        ASSERT_GT(n, last);
        gap_seen = n - last == 4;
        ASSERT_TRUE(gap_seen || n - last == 1) << last << " then " << n;
        last = n;
    }
    EXPECT_TRUE(gap_seen);

    // A reader that falls behind finds the queue full: whatever it lost
    // at the bound, the next frame's dropped count closes the gap in the
    // numbers.
    auto previous = krel::toflib::take_next_frame(ctx, 1000ms);
    ASSERT_TRUE(previous);
    // Each round lets the queue fill to its eight frames, then takes one. If the frame before was
    // number 20 and this one is 31, ten are missing between them and dropped_before must say 10.
    // The equation also holds when nothing was lost.
    for (int round = 0; round < 3; ++round) {
        int32_t queued = 0;
        // The deadline keeps a stalled stream from hanging the test; the assertion after the loop
        // then reports the short queue.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (queued < 8 && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(toflib_get_queue_size(ctx, &queued), TOFLIB_OK);
            std::this_thread::sleep_for(2ms);  // polls the count with a bound
        }
        ASSERT_EQ(queued, 8);
        auto frame = krel::toflib::take_next_frame(ctx, 1000ms);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->stamp().sequence - previous->stamp().sequence - 1, frame->dropped_before());
        previous = std::move(frame);
    }

    // Destroying the context while it still streams must succeed without a stop or disconnect
    // first.
    EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK);
    // A null context gives an empty result, not a crash.
    EXPECT_FALSE(krel::toflib::take_next_frame(nullptr, 0ms));
}

TEST_F(BridgeTest, ConfiguredFormatsAndAbsentBridge)
{
    const toflib_stream_format formats[] = {{64, 4, 16, 10000}, {32, 2, 8, 20000}, {16, 1, 16, 5000}};
    ASSERT_EQ(LirexSim_SetStreamFormats(formats, 3), 0);
    toflib_context* ctx = nullptr;
    ASSERT_EQ(toflib_create(&ctx), TOFLIB_OK);
    ASSERT_TRUE(connect(ctx));
    uint8_t count = 0;
    toflib_stream_format listed[16];
    ASSERT_EQ(toflib_stream_get_formats(ctx, &count, listed), TOFLIB_OK);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(listed[2].FrameWidth, 16u);
    EXPECT_EQ(listed[2].AvgTimePerFrame, 5000u);
    // Selects the last entry, so the whole list must be usable and not just its first format.
    ASSERT_EQ(toflib_stream_set_format(ctx, 2), TOFLIB_OK);
    EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK);

    // With the bridge absent, create still succeeds and connect is the step that fails. The
    // context must be destroyed even so.
    ASSERT_EQ(lirex::sim::set_fault(LIREX_SIM_FAULT_NO_VIDEO_BRIDGE, 1), 0);
    ASSERT_EQ(toflib_create(&ctx), TOFLIB_OK);
    EXPECT_FALSE(connect(ctx));
    EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK);
}

TEST(BridgeArguments, RefusedFormatsAndFrames)
{
    const toflib_stream_format zero_width[] = {{0, 4, 16, 10000}};
    const toflib_stream_format zero_interval[] = {{4, 4, 16, 0}};
    // 65535 x 65535 pixels of 4 bytes are 17179344900 bytes, far beyond 32 bits, so the size has
    // to be computed in a wider type to be refused.
    const toflib_stream_format huge[] = {{65535, 65535, 32, 1000}};
    EXPECT_EQ(LirexSim_SetStreamFormats(nullptr, 1), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_SetStreamFormats(zero_width, 1), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_SetStreamFormats(zero_interval, 1), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_SetStreamFormats(huge, 1), LIREX_RC_INVALID_ARG);
    // toflib_stream_get_formats reports the count in a uint8_t, so 255 formats are the most it can
    // express and 256 are refused.
    std::vector<toflib_stream_format> many(256, toflib_stream_format{4, 4, 16, 1000});
    EXPECT_EQ(LirexSim_SetStreamFormats(many.data(), many.size()), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_SetStreamFormats(many.data(), 255), 0);

    const uint8_t byte = 1;
    // Pointer and size must agree: null with a size and a pointer without one are both refused.
    // Null with size 0 is the valid call that returns to the scene.
    EXPECT_EQ(LirexSim_PushFrame(nullptr, 4), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_PushFrame(&byte, 0), LIREX_RC_INVALID_ARG);
    // Fills the list of pushed frames to its bound. One more is a failure, not an invalid
    // argument, since the frame itself is fine; the clearing call must still work on a full list.
    for (size_t i = 0; i < lirex::sim::kMaxPushedFrames; ++i) {
        ASSERT_EQ(LirexSim_PushFrame(&byte, 1), 0);
    }
    EXPECT_EQ(LirexSim_PushFrame(&byte, 1), LIREX_RC_FAILURE);
    EXPECT_EQ(LirexSim_PushFrame(nullptr, 0), 0);
    // There is no fixture here to clean up, and the 255 formats set above would otherwise stay for
    // later tests.
    lirex::sim::reset_video_bridge();
}

// The host's depth conversion of a range d at output pixel (i, j), written
// out here from the module's geometry.
int host_z(uint16_t d, uint32_t i, uint32_t j, uint32_t lines, uint32_t pulses, uint32_t format)
{
    // Runs across the picture from 179.21 at pulse 0 towards -179.21; pulse 120 of 480 gives
    // 179.21 - 89.605 = 89.605.
    const float x = 179.21f - j * 358.42f / pulses;
    const float y = i * 190.64f / lines + 168.03f;
    // Format 1 shifts the origin one way along x and the other formats shift it the opposite way,
    // so the same range gives a different depth in each.
    const float xo = format == 1 ? x + 32.67f : x - 32.67f;
    const float ref = std::sqrt(xo * xo + y * y + 39668.6875f);
    // A range equal to the reference distance gives 0, and a shorter one a positive depth: 290
    // against 300 gives 7.39, so 7. The cast cuts towards zero, which lets a wall range rounded to
    // a whole number still come out as 0.
    return static_cast<int>((1.0f - d / ref) * 221.81f);
}

TEST(BridgeScene, WallAtZeroAndBoxInFront)
{
    struct Case {
        uint16_t pulses;
        uint32_t interleave;
        uint32_t format;
        lirex::sim::InterleaveBy by;
    };
    using lirex::sim::InterleaveBy;
    for (const Case c : {Case{120, 4, 1, InterleaveBy::Host}, Case{120, 2, 3, InterleaveBy::Host},
                         Case{150, 1, 5, InterleaveBy::Host}, Case{120, 4, 1, InterleaveBy::Module},
                         Case{360, 2, 2, InterleaveBy::Module}}) {
        SCOPED_TRACE(testing::Message() << c.pulses << " pulses, interleave " << c.interleave << ", format "
                                        << c.format << (c.by == InterleaveBy::Host ? ", host" : ", module"));
        lirex::sim::TofSettings settings;
        settings.pulsing.pulsesPerLine = c.pulses;
        settings.pulsing.interleave = c.interleave;
        settings.dataFormat = c.format;
        // A pulse holds four 16-bit values in format 5 and two in the others.
        const uint32_t channels = c.format == 5 ? 4 : 2;
        const size_t raw_bytes = 720u * c.pulses * channels * 2;
        // Asks for six bytes more than the scene fills, to see that the frame gets the requested
        // size with zeros behind the picture.
        const auto frame = lirex::sim::render_scene(settings, raw_bytes + 6, c.by);
        ASSERT_EQ(frame.size(), raw_bytes + 6);
        EXPECT_EQ(frame[raw_bytes], 0) << "padded with zeros";
        const uint32_t lines = 720 / c.interleave;
        const uint32_t pulses = c.pulses * c.interleave;
        int wall = 0, box = 0;
        for (uint32_t line = 0; line < 720; ++line) {
            for (uint32_t p = 0; p < c.pulses; ++p) {
                const uint32_t i = line / c.interleave;
                const uint32_t j = line % c.interleave + p * c.interleave;
                // Raw lines as fired, or already folded into output rows.
                const size_t position = c.by == InterleaveBy::Host ? static_cast<size_t>(line) * c.pulses + p
                                                                   : static_cast<size_t>(i) * pulses + j;
                const size_t index = position * channels;
                const int z = host_z(value_at(frame, index), i, j, lines, pulses, c.format);
                // The box covers the middle third in both directions: rows 60 to 119 and columns
                // 160 to 319 of a 180 x 480 image.
                const bool on_box = i >= lines / 3 && i < lines * 2 / 3 && j >= pulses / 3 &&
                                    j < pulses * 2 / 3;
                ASSERT_EQ(z, on_box ? lirex::sim::kSceneBoxZ : 0) << "line " << line << " pulse " << p;
                // The value after the range must fit in 12 bits.
                EXPECT_LE(value_at(frame, index + 1), 4095);
                (on_box ? box : wall)++;
            }
        }
        // The box fills a ninth of the image and the wall the rest. The counts show that both
        // branches of the depth check really ran.
        EXPECT_GT(box, 0);
        EXPECT_GT(wall, box);
    }
    // Cut to a smaller format.
    EXPECT_EQ(lirex::sim::render_scene({}, 100).size(), 100u);
    // 0xFC sets the upper six bits and still means Host, while 0x02 means Module, so those upper
    // bits must not decide.
    EXPECT_EQ(lirex::sim::interleave_by_register(0x00), InterleaveBy::Host);
    EXPECT_EQ(lirex::sim::interleave_by_register(0xFC), InterleaveBy::Host);
    EXPECT_EQ(lirex::sim::interleave_by_register(0x02), InterleaveBy::Module);
}

// The live scene: a box that travels and turns at the edges, ranges with
// bounded noise, pixels without a return, all from the seed and frame
// number; the module's own cell is where its box starts.
TEST(BridgeScene, TheLiveSceneFollowsFromItsSeedAndFrameNumber)
{
    using lirex::sim::InterleaveBy;
    using lirex::sim::SceneSetup;
    lirex::sim::TofSettings settings;  // 120 pulses, interleave 4: 180 rows x 480 columns
    const uint32_t rows = 180, columns = 480;
    const size_t bytes = size_t{rows} * columns * 2 * 2;
    SceneSetup live = lirex::sim::scene_setup_of_module(2);  // middle left: starts at column 0
    live.live = true;
    live.seed = 5;
    SceneSetup still = lirex::sim::scene_setup_of_module(2);

    // Where the box's first column is, frame by frame: 2 columns a frame,
    // turning at 320 (480 less its 160 columns) and at 0.
    struct Step {
        uint64_t frame;
        uint32_t column;
    };
    for (const Step s : {Step{0, 0}, Step{1, 2}, Step{100, 200}, Step{160, 320}, Step{161, 318}, Step{320, 0},
                         Step{321, 2}}) {
        EXPECT_EQ(lirex::sim::scene_box_column(live, columns, s.frame), s.column) << "frame " << s.frame;
        EXPECT_EQ(lirex::sim::scene_box_column(still, columns, s.frame), 0u);
    }

    const auto base = lirex::sim::render_scene(settings, bytes, InterleaveBy::Module, still);
    const auto frame7 = lirex::sim::render_scene(settings, bytes, InterleaveBy::Module, live, 7);
    EXPECT_EQ(frame7, lirex::sim::render_scene(settings, bytes, InterleaveBy::Module, live, 7)) << "repeatable";
    EXPECT_NE(frame7, lirex::sim::render_scene(settings, bytes, InterleaveBy::Module, live, 8));
    SceneSetup other_seed = live;
    other_seed.seed = 6;
    EXPECT_NE(frame7, lirex::sim::render_scene(settings, bytes, InterleaveBy::Module, other_seed, 7));

    // Frame 7's box starts at column 14; away from the box's edges in both
    // frames, every return lies within the noise of the still range.
    size_t holes_outside_patch = 0, pixels_outside_patch = 0, noisy = 0;
    for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t column = 0; column < columns; ++column) {
            const size_t index = (size_t{row} * columns + column) * 2;
            const uint16_t range = value_at(frame7, index);
            const bool in_patch = row < rows / 6 && column < columns / 4;
            if (in_patch) {
                ASSERT_EQ(range, 0) << "row " << row << " column " << column;
                ASSERT_EQ(value_at(frame7, index + 1), 0);
                continue;
            }
            ++pixels_outside_patch;
            if (range == 0) {
                ++holes_outside_patch;
                continue;
            }
            const bool box_rows = row >= rows / 3 && row < rows * 2 / 3;
            const bool near_edge = box_rows && (column < 14 + 2 || (column >= 160 - 2 && column < 174 + 2));
            if (near_edge) {
                continue;
            }
            const bool on_box_live = box_rows && column >= 14 && column < 174;
            const bool on_box_still = box_rows && column < 160;
            if (on_box_live != on_box_still) {
                continue;  // the box moved off or onto this pixel
            }
            const int difference = int{range} - int{value_at(base, index)};
            ASSERT_LE(std::abs(difference), lirex::sim::kSceneRangeNoise) << "row " << row << " column " << column;
            noisy += difference != 0;
        }
    }
    EXPECT_GT(noisy, pixels_outside_patch / 2);
    // About one in 200, far from none and far from many.
    EXPECT_GT(holes_outside_patch, pixels_outside_patch / 400);
    EXPECT_LT(holes_outside_patch, pixels_outside_patch / 100);
}

// Recordings and tests hold the scene's frames byte for byte, so its
// frames stay what they are: digests (64-bit FNV-1a) of frames in every
// layout the renderer tells apart (interleave, folding, 2 or 4 channels,
// frames cut inside a pixel or padded, the box at its turn, far frame
// numbers). A renderer kept for a layout draws the same bytes in any order
// of frames and setups.
TEST(BridgeScene, FramesStayByteForByteWhatTheSceneAlwaysDrew)
{
    using lirex::sim::InterleaveBy;
    struct Case {
        uint32_t data_format, interleave, pulses;
        InterleaveBy by;
        long bytes_beyond_image;
        uint32_t module;
        bool live;
        uint32_t seed;
        uint64_t frame;
        uint64_t digest;
    };
    const Case cases[] = {
        {1, 4, 120, InterleaveBy::Module, 0, 1, false, 0, 0, 0x3a04a1c63633df29u},
        {1, 4, 120, InterleaveBy::Module, 0, 2, true, 5, 7, 0x5230571f7269dde4u},
        {1, 4, 120, InterleaveBy::Module, 0, 3, true, 0, 161, 0x9f239b68483c0a01u},
        {0, 2, 240, InterleaveBy::Host, -1001, 4, true, 9, 1000003, 0x3d5fd7334ff7df43u},
        {5, 1, 480, InterleaveBy::Host, 7, 8, true, 3, 2, 0xf78b571ef526ead5u},
        {5, 4, 121, InterleaveBy::Module, -3, 6, false, 0, 0, 0xd3ead7f24c1a0432u},
    };
    auto fnv1a = [](const std::vector<uint8_t>& bytes) {
        uint64_t h = 14695981039346656037u;
        for (const uint8_t b : bytes) {
            h = (h ^ b) * 1099511628211u;
        }
        return h;
    };
    for (const Case& c : cases) {
        lirex::sim::TofSettings settings;
        settings.dataFormat = c.data_format;
        settings.pulsing.interleave = c.interleave;
        settings.pulsing.pulsesPerLine = static_cast<uint16_t>(c.pulses);
        const size_t image = size_t{lirex::sim::kSceneRawLines} * c.pulses * (c.data_format == 5 ? 4 : 2) * 2;
        const size_t bytes = static_cast<size_t>(static_cast<long>(image) + c.bytes_beyond_image);
        lirex::sim::SceneSetup setup = lirex::sim::scene_setup_of_module(c.module);
        setup.live = c.live;
        setup.seed = c.seed;
        const auto frame = lirex::sim::render_scene(settings, bytes, c.by, setup, c.frame);
        ASSERT_EQ(frame.size(), bytes);
        EXPECT_EQ(fnv1a(frame), c.digest) << "layout " << c.interleave << " x " << c.pulses << ", frame " << c.frame;

        const lirex::sim::SceneRenderer renderer(settings, bytes, c.by);
        EXPECT_TRUE(renderer.draws(settings, bytes, c.by));
        EXPECT_FALSE(renderer.draws(settings, bytes + 2, c.by));
        lirex::sim::SceneSetup other = setup;
        other.live = !setup.live;
        other.seed = setup.seed + 1;
        (void)renderer.render(other, c.frame + 1);
        EXPECT_EQ(renderer.render(setup, c.frame), frame) << "layout " << c.interleave << " x " << c.pulses;
    }
}

// A stream format's frames hold the layout whose output image it is; a
// format that is no such image keeps the module's pulsing layout.
TEST(BridgeScene, FramesTakeTheLayoutOfTheirStreamFormat)
{
    struct Case {
        toflib_stream_format format;
        uint32_t data_format;
        uint32_t interleave;
        uint16_t pulses;
    };
    const Case cases[] = {
        {{960, 180, 16, 33333}, 1, 4, 120},  {{1440, 360, 16, 50000}, 1, 2, 360},
        {{720, 720, 16, 50000}, 1, 1, 360},  {{480, 360, 16, 50000}, 1, 2, 120},
        {{1920, 180, 16, 50000}, 5, 4, 120},  // 8 bytes per pixel
        {{1000, 100, 16, 50000}, 1, 3, 77},  // no layout: the module's stays
    };
    // The module starts with 77 pulses and interleave 3, which no fitting format yields, so a
    // layout that was kept cannot pass for a derived one. For 1920 x 180 in format 5, 3840 bytes
    // per row / 8 give 480 pulses, hence interleave 4 and 120 pulses.
    for (const Case& c : cases) {
        lirex::sim::TofSettings module;
        module.pulsing = {0, 77, 3, 1, 0, 0};
        module.dataFormat = c.data_format;
        const auto settings = lirex::sim::settings_for_format(module, c.format);
        EXPECT_EQ(settings.pulsing.interleave, c.interleave) << c.format.FrameWidth << " x " << c.format.FrameHeight;
        EXPECT_EQ(settings.pulsing.pulsesPerLine, c.pulses) << c.format.FrameWidth << " x " << c.format.FrameHeight;
    }
}

TEST(BridgeExtensionUnit, PropertiesThroughTheCaptureSeam)
{
    // Works on the backend directly, without installing the bridge, so the state is reset by hand.
    lirex::sim::reset_video_bridge();
    lirex::sim::clear_faults();
    auto& backend = lirex::sim::video_bridge_backend();
    std::vector<lirex::platform::VideoDeviceInfo> devices;
    ASSERT_EQ(backend.list_devices(devices), 0);
    ASSERT_EQ(devices.size(), 1u);
    // Finding the text at position 0 makes this a prefix test; what follows the ids in the name is
    // left open.
    EXPECT_EQ(devices[0].display_name.rfind("vid_04b4&pid_00c3 ", 0), 0u);
    int error = 1;
    auto device = backend.open(devices[0], &error);
    ASSERT_TRUE(device);
    const uint8_t unit = lirex::sim::kBridgeExtensionUnitId;
    uint8_t value = 0;
    const uint8_t written = 0x7E;
    EXPECT_EQ(device->xu_set(unit, 2, &written, 1), 0);
    EXPECT_EQ(device->xu_get(unit, 2, &value, 1), 0);
    EXPECT_EQ(value, 0x7E);
    uint16_t length = 0;
    EXPECT_EQ(device->xu_length(unit, lirex::sim::kBridgeWideSelector, &length), 0);
    EXPECT_EQ(length, 2);
    // A buffer shorter than the two-byte property is refused, not filled with half the value. An
    // unknown selector and an unknown unit both count as not found.
    EXPECT_EQ(device->xu_get(unit, lirex::sim::kBridgeWideSelector, &value, 1), -ENOBUFS);
    EXPECT_EQ(device->xu_get(unit, 99, &value, 1), -ENOENT);
    EXPECT_EQ(device->xu_get(unit + 1, 2, &value, 1), -ENOENT);
    // The reset happens while the device is open: the handle must keep working and the property
    // must lose the written value.
    lirex::sim::reset_video_bridge();
    EXPECT_EQ(device->xu_get(unit, 2, &value, 1), 0);
    EXPECT_NE(value, 0x7E);
}

}  // namespace

namespace {

// An unplugged bridge ends its stream: a frame wait returns at once instead
// of waiting out its time, the newest-frame copy fails instead of leaving
// the caller's old frame in place, and the stream cannot be started on the
// gone device. Once the bridge is back, a new connect streams again.
TEST_F(BridgeTest, AnUnpluggedBridgeEndsItsWaitsAndStreamsAgainAfterANewConnect)
{
    const toflib_stream_format formats[] = {{64, 4, 16, 10000}};
    ASSERT_EQ(LirexSim_SetStreamFormats(formats, 1), 0);
    toflib_context* ctx = nullptr;
    ASSERT_EQ(toflib_create(&ctx), TOFLIB_OK);
    ASSERT_TRUE(connect(ctx));
    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    // Taking a frame first proves that the stream ran, so the loss seen below comes from the
    // unplugging.
    ASSERT_TRUE(krel::toflib::take_next_frame(ctx, 1000ms));
    EXPECT_FALSE(krel::toflib::stream_lost(ctx));

    // The frames queued before the unplug still come; then the wait ends
    // long before its time is out.
    lirex::sim::set_fault(LIREX_SIM_FAULT_NO_VIDEO_BRIDGE, 1);
    const auto begin = std::chrono::steady_clock::now();
    int taken = 0;
    // A single wait may last 5 s, so ending within 2 s shows that the loss ended it and not the
    // timeout. The limit of 100 stops the loop if frames never cease.
    while (taken < 100 && krel::toflib::take_next_frame(ctx, 5000ms)) {
        ++taken;
    }
    EXPECT_LT(taken, 100) << "frames kept coming from an unplugged bridge";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2000ms);
    // An empty result alone could also be a timeout; this flag tells a lost stream from a slow
    // one.
    EXPECT_TRUE(krel::toflib::stream_lost(ctx));

    std::vector<uint8_t> buffer(64 * 4 * 2, 0);
    const auto copy_begin = std::chrono::steady_clock::now();
    EXPECT_EQ(toflib_stream_get_frame(ctx, buffer.data()), TOFLIB_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - copy_begin, 500ms);
    // Stopping a lost stream succeeds and returns the context to idle, so the failing start after
    // it is due to the missing device, not to a wrong state.
    EXPECT_EQ(toflib_stream_stop(ctx), TOFLIB_OK);
    EXPECT_EQ(toflib_stream_start(ctx), TOFLIB_ERROR);

    // Back: the same context, disconnected and connected again.
    lirex::sim::clear_faults();
    // The old connection is bound to the device that went away, so it is given up before
    // connecting anew. The new connect must also clear the lost flag.
    ASSERT_EQ(toflib_disconnect(ctx), TOFLIB_OK);
    ASSERT_TRUE(connect(ctx));
    EXPECT_FALSE(krel::toflib::stream_lost(ctx));
    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(krel::toflib::take_next_frame(ctx, 1000ms)) << i;
    }
    EXPECT_EQ(toflib_stream_get_frame(ctx, buffer.data()), TOFLIB_OK);
    EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK);
}

}  // namespace
