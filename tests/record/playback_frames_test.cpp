// The recorder and the playback through the frame object: a recording of
// the virtual module's stream, played back, gives the frames that were
// captured live, with their sequence numbers and time stamps, and every
// view of them identical.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bus/ros2_frames.h"
#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "mcap_files.h"
#include "platform/time_limits_test_seam.h"
#include "record/cdr.h"
#include "record/recorder.h"
#include "record/recording_catalogue.h"
#include "record/recording_file.h"
#include "record/settings_capture.h"
#include "support/reply_drain.h"

namespace lirex::record::test {
namespace {

using mcap::test::ScratchDir;

// Everything the frame gives, for comparing a live frame with its replay.
struct Captured {
    Lirex_FrameInfo info{};
    std::vector<uint8_t> raw;
    std::vector<float> points;
    std::vector<uint16_t> first, second;
    std::vector<uint8_t> record;
    std::vector<uint32_t> planes;
};

// Copies every view out of the frame, so the result stays usable after the caller releases the
// frame. The info is read first because its pixel and sample counts size all the buffers that
// follow. Failures are reported with EXPECT, since the ASSERT macros return without a value and
// cannot stand in a function that returns one.
Captured capture(Lirex_Frame* frame)
{
    Captured c;
    EXPECT_EQ(Lirex_FrameGetInfo(frame, &c.info), 0);
    const uint8_t* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(Lirex_FrameGetRaw(frame, &data, &size), 0);
    c.raw.assign(data, data + size);
    // Four floats a pixel. The count is widened to size_t before the multiplication, so a large
    // frame cannot wrap in 32 bits.
    c.points.resize(size_t{c.info.pixels} * 4);
    EXPECT_EQ(Lirex_FrameGetPoints(frame, c.points.data(), c.info.pixels), 0);
    c.first.resize(c.info.pixels);
    c.second.resize(c.info.pixels);
    EXPECT_EQ(Lirex_FrameGetImages(frame, c.first.data(), c.second.data(), c.info.pixels), 0);
    c.record.resize(320 + 16 * size_t{c.info.pixels});
    EXPECT_EQ(Lirex_FrameGetPointRecord(frame, c.record.data(), c.record.size()), 0);
    c.planes.resize(c.info.samples);
    EXPECT_EQ(Lirex_FrameGetPlanes(frame, 1, c.planes.data(), c.planes.size()), 0);
    return c;
}

// Holds one library with one connection to the virtual module, and at most one open playback. The
// helpers share these handles, so a test that closes one itself has to null the member, or
// TearDown closes it a second time.
class RecordAndPlay : public testing::Test {
protected:
    void SetUp() override
    {
        Lirex_SetLogLevel(LIREX_LOG_OFF);
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
        const Lirex_USBInfo info{4, "app"};
        ASSERT_EQ(Lirex_OpenConnectionUsb(library_, info, &connection_), 0);
    }
    void TearDown() override
    {
        // Teardown runs from the inside out: the playback, the stream, the connection, the
        // library, and the virtual module last. The playback goes first because it was opened in
        // the library that is closed further down.
        if (playback_ != nullptr)
            EXPECT_EQ(Lirex_ClosePlayback(playback_), 0);
        Lirex_TofStopStreaming();
        if (connection_ != nullptr)
            Lirex_CloseConnection(connection_);
        Lirex_CloseLibrary(library_);
        LirexSim_Uninstall();
        Lirex_SetLogLevel(LIREX_LOG_PAYLOAD);
    }

    // Picks the first format whose pulses and lines equal the layout the library reports at this
    // moment. For a replay the playback must therefore be open already, so that the layout is the
    // recording's. A failed ASSERT here leaves only this helper; the caller runs on and notices
    // through the frames it does not get.
    void start_stream()
    {
        ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
        uint8_t count = 0;
        Lirex_StreamingFormatInfo formats[16] = {};
        ASSERT_EQ(Lirex_UVC_GetStreamingFormats(&count, formats), 0);
        Lirex_PulsingInfo layout{};
        ASSERT_EQ(Lirex_GetPulsingInfo(&layout), 0);
        for (uint32_t i = 0; i < count; ++i)
            if (formats[i].pulses == layout.pulsesEffective && formats[i].lines == layout.linesEffective) {
                ASSERT_EQ(Lirex_UVC_SetStreamingFormat(i), 0);
                return;
            }
        FAIL() << "no stream format fits the layout";
    }

    // n frames of the live stream, each recorded and captured.
    std::vector<Captured> record_live(const std::string& path, size_t n, RecordingOptions options = {})
    {
        // The stream starts before the settings are captured, so that they tell the layout the
        // frames are really in. FramesPlayInTheLayoutTheyWereRecordedIn shows the other order,
        // with settings that disagree with their frames.
        start_stream();
        SettingsMessage settings;
        std::string failed;
        EXPECT_EQ(capture_settings(connection_, false, settings, failed), 0) << failed;
        settings.reason = "start";
        Recorder recorder;
        EXPECT_TRUE(recorder.start(path, options, settings).ok());
        std::vector<Captured> live;
        while (live.size() < n) {
            Lirex_Frame* frame = nullptr;
            const LIREX_RC rc = Lirex_AcquireFrame(connection_, 2000, &frame);
            EXPECT_EQ(rc, 0);
            // Leaving at the first failed acquisition keeps a dead stream from costing 2000 ms for
            // each missing frame. The result is then shorter than n, which is why callers assert
            // its size before indexing it.
            if (rc != 0)
                break;
            // The same frame goes to the recorder and into the live copy before it is released, so
            // live[i] is what the i-th recorded message must replay as.
            EXPECT_TRUE(recorder.submit(frame));
            live.push_back(capture(frame));
            Lirex_ReleaseFrame(frame);
        }
        EXPECT_TRUE(recorder.stop().ok());
        EXPECT_EQ(recorder.counters().frames, n);
        // A frame dropped here would shift the recording against the live list, and the
        // comparisons by index would fail for a reason that has nothing to do with the playback.
        EXPECT_EQ(recorder.counters().dropped_by_recorder, 0u);
        Lirex_TofStopStreaming();
        return live;
    }

    // Opens the playback before starting the stream, then takes up to n frames, fewer if an
    // acquisition fails. The playback and the stream are left open for TearDown, so a test that
    // wants another playback afterwards must stop, close and null playback_ first.
    std::vector<Captured> play(const std::string& path, uint32_t flags, size_t n)
    {
        EXPECT_EQ(Lirex_OpenPlayback(library_, path.c_str(), flags, &playback_), 0);
        start_stream();
        std::vector<Captured> out;
        while (out.size() < n) {
            Lirex_Frame* frame = nullptr;
            const LIREX_RC rc = Lirex_AcquireFrame(connection_, 2000, &frame);
            EXPECT_EQ(rc, 0);
            if (rc != 0)
                break;
            out.push_back(capture(frame));
            Lirex_ReleaseFrame(frame);
        }
        return out;
    }

    // Members are destroyed in reverse order and after TearDown has run, so the short limits and
    // the drain cover the whole life of the library and the connection.
    lirex::limits::test::ScopedShortLimits limits_;
    lirex::test::ScopedReplyDrain drain_;
    ScratchDir dir_;
    void* library_ = nullptr;
    void* connection_ = nullptr;
    void* playback_ = nullptr;
};

TEST_F(RecordAndPlay, EveryViewOfEveryFrameAndItsStampsComeBack)
{
    const std::string path = dir_.file("session.mcap");
    const auto live = record_live(path, 8);
    ASSERT_EQ(live.size(), 8u);
    const auto replayed = play(path, LIREX_PLAYBACK_FAST, live.size());
    ASSERT_EQ(replayed.size(), live.size());
    for (size_t i = 0; i < live.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(replayed[i].info.sequence, live[i].info.sequence);
        EXPECT_EQ(replayed[i].info.monotonicNs, live[i].info.monotonicNs);
        EXPECT_EQ(replayed[i].info.realtimeNs, live[i].info.realtimeNs);
        // The live frames are not asked for this value; the replay has to show zero even though
        // the test copies every view between two acquisitions.
        EXPECT_EQ(replayed[i].info.droppedBefore, 0u) << "the fast replay waits for room in the queue";
        EXPECT_EQ(std::memcmp(&replayed[i].info.layout, &live[i].info.layout, sizeof(Lirex_PulsingInfo)), 0);
        EXPECT_EQ(replayed[i].info.dataFormat, live[i].info.dataFormat);
        EXPECT_EQ(replayed[i].raw, live[i].raw);
        // The sizes are asserted before the memcmp, which would otherwise read past the shorter
        // buffer. The bytes are compared because a NaN is unequal to itself, so comparing the
        // vectors with == would fail on identical points.
        ASSERT_EQ(replayed[i].points.size(), live[i].points.size());
        EXPECT_EQ(std::memcmp(replayed[i].points.data(), live[i].points.data(), live[i].points.size() * 4), 0)
            << "metric points bit for bit, NaN included";
        EXPECT_EQ(replayed[i].first, live[i].first);
        EXPECT_EQ(replayed[i].second, live[i].second);
        EXPECT_EQ(replayed[i].record, live[i].record);
        EXPECT_EQ(replayed[i].planes, live[i].planes);
    }
}

TEST_F(RecordAndPlay, ALoopingReplayKeepsSequenceNumbersAndStampsIncreasing)
{
    const std::string path = dir_.file("loop.mcap");
    const auto live = record_live(path, 3);
    ASSERT_EQ(live.size(), 3u);
    // Nine frames from a recording of three make three passes, so the step from the last frame
    // back to the first is crossed twice.
    const auto replayed = play(path, LIREX_PLAYBACK_FAST | LIREX_PLAYBACK_LOOP, 9);
    ASSERT_EQ(replayed.size(), 9u);
    for (size_t i = 1; i < replayed.size(); ++i) {
        EXPECT_GT(replayed[i].info.sequence, replayed[i - 1].info.sequence) << i;
        EXPECT_GT(replayed[i].info.monotonicNs, replayed[i - 1].info.monotonicNs) << i;
        // The image repeats with the recording while the numbers go on: replayed[4] is the second
        // frame of the second pass and must equal live[1], since 4 % 3 is 1.
        EXPECT_EQ(replayed[i].raw, live[i % 3].raw) << i;
    }
    // The second pass follows the first as the recording went on: its
    // numbers continue without a gap.
    EXPECT_EQ(replayed[3].info.sequence, live[2].info.sequence + 1);
    EXPECT_EQ(replayed[3].info.droppedBefore, 0u);
}

// Reads the file with the plain MCAP reader instead of a playback and decodes the point messages
// by hand. CDR carries no field names, so the reads below must keep the exact order and width of
// the message's fields, including those whose values are not checked.
TEST_F(RecordAndPlay, DerivedMessagesAreTheFramesMetricPoints)
{
    const std::string path = dir_.file("derived.mcap");
    RecordingOptions options;
    options.derived = true;
    const auto live = record_live(path, 2, options);
    mcap::Reader reader;
    ASSERT_TRUE(reader.open(path).ok());
    std::vector<std::vector<uint8_t>> clouds;
    ASSERT_TRUE(reader
                    .for_each_message([&](const mcap::MessageView& m) {
                        // The file also holds the raw frames, the settings and the transforms, so
                        // the topic decides what is kept. The bytes are copied into clouds to be
                        // decoded after the walk, and returning true lets the walk go on to the
                        // second cloud.
                        if (reader.channels().at(m.channel_id).topic == kPointsTopic)
                            clouds.emplace_back(m.data, m.data + m.size);
                        return true;
                    })
                    .ok());
    ASSERT_EQ(clouds.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        CdrReader r(clouds[i].data(), clouds[i].size());
        // Both halves of the stamp are widened to 64 bits before they are joined: a present-day
        // second count times 1,000,000,000 is about 1.75e18, which fits int64_t but not 32 bits.
        const int64_t sec = r.i32();
        const int64_t nsec = r.u32();
        EXPECT_EQ(sec * 1'000'000'000 + nsec, live[i].info.realtimeNs) << "stamped with the capture time";
        EXPECT_EQ(r.string(), bus::frame_ids_for_body(kDefaultFrameId).reference) << "the reference plane's frame";
        EXPECT_EQ(r.u32(), live[i].info.lines);
        EXPECT_EQ(r.u32(), live[i].info.pulses);
        const uint32_t fields = r.sequence();
        ASSERT_EQ(fields, 4u);
        // The four field descriptions are skipped, but they have to be read: their strings vary in
        // length, so nothing after them can be reached by a fixed offset.
        for (uint32_t f = 0; f < fields; ++f) {
            (void)r.string();
            (void)r.u32();
            (void)r.u8();
            (void)r.u32();
        }
        (void)r.boolean();
        // The size of one point: four floats of 4 bytes.
        EXPECT_EQ(r.u32(), 16u);
        (void)r.u32();
        size_t n = 0;
        const uint8_t* data = r.bytes(&n);
        // Asked before the data pointer is used, so a message that ended too early stops the test
        // here instead of in the memcmp.
        ASSERT_TRUE(r.ok());
        // points.size() counts floats, so four times that is the length in bytes.
        ASSERT_EQ(n, live[i].points.size() * 4);
        EXPECT_EQ(std::memcmp(data, live[i].points.data(), n), 0) << "cloud " << i << " carries the frame's points";
    }
}

TEST_F(RecordAndPlay, PlaysWithoutAnyModuleOrVirtualModule)
{
    const std::string path = dir_.file("alone.mcap");
    const auto live = record_live(path, 3);
    ASSERT_EQ(live.size(), 3u);
    // The library on its own: no virtual module behind its backends, no
    // module on this machine.
    Lirex_CloseConnection(connection_);
    // Nulled for two reasons: TearDown then skips the closed connection, and play() hands a null
    // connection to the acquisition, which must still deliver the playback's frames.
    connection_ = nullptr;
    Lirex_CloseLibrary(library_);
    // Uninstalled only once the library that used it is closed, the same order as in TearDown.
    // TearDown repeats this call later and ignores its result.
    LirexSim_Uninstall();
    // The new handle replaces the closed one in library_, so play() and TearDown work on it
    // unchanged.
    ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
    const auto replayed = play(path, LIREX_PLAYBACK_FAST, 3);
    ASSERT_EQ(replayed.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replayed[i].info.sequence, live[i].info.sequence);
        EXPECT_EQ(replayed[i].raw, live[i].raw);
        EXPECT_EQ(replayed[i].record, live[i].record);
        EXPECT_EQ(std::memcmp(replayed[i].points.data(), live[i].points.data(), live[i].points.size() * 4), 0);
    }
}

TEST_F(RecordAndPlay, ABlockedWriterDropsFramesInsteadOfHoldingUpTheCaller)
{
    // A pipe that nobody reads yet: the writer blocks once it is full.
    const std::string fifo = dir_.file("slow.mcap");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened first and with O_NONBLOCK. A blocking open would wait here for a
    // writer, and the recorder's own open for writing would wait for a reader if none existed.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    start_stream();
    SettingsMessage settings;
    settings.reason = "start";
    Recorder recorder;
    constexpr size_t kQueue = 4;
    RecordingOptions options;
    options.chunk_size = 1;  // every frame goes to the file at once
    ASSERT_TRUE(recorder.start(fifo, options, settings, kQueue).ok());

    // Far more frames than can be accepted: with a queue of 4 and one frame in the writer's hands,
    // at least 24 - 5 = 19 have to be dropped.
    constexpr size_t kFrames = 24;
    size_t accepted = 0;
    auto longest = std::chrono::steady_clock::duration::zero();
    for (size_t i = 0; i < kFrames; ++i) {
        Lirex_Frame* frame = nullptr;
        ASSERT_EQ(Lirex_AcquireFrame(connection_, 2000, &frame), 0);
        // The clock runs around submit alone, because the wait for the next frame would hide how
        // long the recorder held the caller.
        const auto before = std::chrono::steady_clock::now();
        accepted += recorder.submit(frame) ? 1 : 0;
        longest = std::max(longest, std::chrono::steady_clock::now() - before);
        Lirex_ReleaseFrame(frame);
    }
    // A frame is 345,600 bytes and the pipe holds 64 KiB: the writer is
    // stuck in its first frame, so the queue held at most kQueue more.
    EXPECT_LE(accepted, kQueue + 1);
    // Every frame that submit refused must be counted as dropped, with none lost in between: 5
    // accepted leave 19.
    EXPECT_EQ(recorder.counters().dropped_by_recorder, kFrames - accepted);
    EXPECT_LT(longest, std::chrono::milliseconds(100)) << "submit never waits for the writer";

    // Once the pipe is read, everything accepted is written.
    std::thread drain([reader] {
        ::fcntl(reader, F_SETFL, 0);
        // With O_NONBLOCK cleared above, a read waits for more data instead of failing on an empty
        // pipe, which would end this loop early. It returns 0 once the writer has closed its end,
        // so the thread finishes by itself after the recorder does.
        char buf[65536];
        while (::read(reader, buf, sizeof buf) > 0) {
        }
    });
    // The drain has to be running by now: stop() writes out what was accepted, and with nobody
    // reading, the writer would stay blocked in the full pipe.
    EXPECT_TRUE(recorder.stop().ok());
    // Joined before the descriptor is closed, so the thread cannot read from a closed or reused
    // one.
    drain.join();
    ::close(reader);
    EXPECT_EQ(recorder.counters().frames, accepted);
}

// A pipe whose reader goes away fails the recording: stop() reports it at
// once with the frames written, and never waits to read the pipe back.
TEST_F(RecordAndPlay, APipeWhoseReaderLeavesFailsTheRecordingAndStops)
{
    const std::string fifo = dir_.file("gone.mcap");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. While
    // it is ignored the write fails with EPIPE instead, and the recorder can report that. The
    // former handling is put back after stop().
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
    start_stream();
    SettingsMessage settings;
    settings.reason = "start";
    Recorder recorder;
    RecordingOptions options;
    options.chunk_size = 1;
    ASSERT_TRUE(recorder.start(fifo, options, settings).ok());
    ::close(reader);
    for (size_t i = 0; i < 3; ++i) {
        Lirex_Frame* frame = nullptr;
        ASSERT_EQ(Lirex_AcquireFrame(connection_, 2000, &frame), 0);
        // The result is left unchecked, as the recording may fail before or after any one of these
        // calls. What counts is the status that stop() returns.
        recorder.submit(frame);
        Lirex_ReleaseFrame(frame);
    }
    const mcap::Status stopped = recorder.stop();
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_FALSE(stopped.ok());
    // The expected text comes from strerror, so the check does not depend on how the platform
    // words the error.
    EXPECT_NE(stopped.message().find(std::strerror(EPIPE)), std::string::npos) << stopped.message();
    EXPECT_EQ(recorder.counters().frames, 0u);
}

// Frames a playback gives until it says the recording has ended. The
// waits are bounded: a playback that never ends fails here.
struct Played {
    std::vector<Captured> frames;
    // The code of the acquisition that ended the loop. It is still LIREX_RC_SUCCESS if the limit
    // was reached first, so a playback that gives too much is told apart from one that ended.
    LIREX_RC last = LIREX_RC_SUCCESS;
};

Played play_to_end(void* connection, size_t limit)
{
    Played p;
    // The comparison lets one frame more than the limit through: with a limit of 8 up to 9 frames
    // are taken. A playback that gives exactly the limit can thus still show its end, and one that
    // loops is stopped.
    while (p.frames.size() <= limit) {
        Lirex_Frame* frame = nullptr;
        p.last = Lirex_AcquireFrame(connection, 2000, &frame);
        if (p.last != LIREX_RC_SUCCESS)
            break;
        p.frames.push_back(capture(frame));
        Lirex_ReleaseFrame(frame);
    }
    return p;
}

// The chunks of a recording made with one message a chunk, in file order:
// the static transforms, the settings, then one a frame.
constexpr size_t kSettingsChunk = 1;
// Frame 0 is in chunk 2 and frame 5 in chunk 7. Called with the number of frames it gives the
// number of chunks: 6 frames make 8.
constexpr size_t chunk_of_frame(size_t frame) { return frame + 2; }

std::vector<mcap::ChunkInfo> chunks_of(const std::string& path)
{
    mcap::Reader reader;
    EXPECT_TRUE(reader.open(path).ok());
    // Returned by value, so the list outlives the reader that built it.
    return reader.chunks();
}

// A damaged recording plays every whole frame once, in order, then ends;
// what it stepped over is reported.
TEST_F(RecordAndPlay, ADamagedRecordingPlaysWhatIsWholeAndSaysWhatIsNot)
{
    const std::string path = dir_.file("whole.mcap");
    RecordingOptions one_a_chunk;
    one_a_chunk.chunk_size = 1;
    const auto live = record_live(path, 6, one_a_chunk);
    ASSERT_EQ(live.size(), 6u);
    const std::vector<uint8_t> whole = mcap::test::read_bytes(path);
    const std::vector<mcap::ChunkInfo> chunks = chunks_of(path);
    // The damage below is aimed by chunk index, so the file must have exactly one chunk a frame
    // behind the first two.
    ASSERT_EQ(chunks.size(), chunk_of_frame(live.size()));
    // The bytes of a chunk with the message index that follows it.
    auto chunk_span = [&](size_t i) {
        // The span runs to the start of the next chunk, which takes in the index records between
        // the two. The last chunk has no successor and ends with its own length.
        const uint64_t end = i + 1 < chunks.size() ? chunks[i + 1].offset : chunks[i].offset + chunks[i].length;
        return std::vector<uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(chunks[i].offset),
                                    whole.begin() + static_cast<std::ptrdiff_t>(end));
    };
    // Steps over the opcode (1 byte), the record length, the two message times and the
    // uncompressed size (8 bytes each) to byte 33, the first of the chunk's stored checksum. The
    // messages stay intact, and only the checksum no longer matches them.
    auto flip_crc = [&](std::vector<uint8_t>& b, size_t i) { b[chunks[i].offset + 1 + 8 + 8 + 8 + 8] ^= 0x01; };

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        std::vector<size_t> played;  // indexes into live
        Lirex_PlaybackDamage expected;
    };
    const Case cases[] = {
        {"a flipped bit in a frame's chunk", [&](auto& b) { flip_crc(b, chunk_of_frame(2)); }, {0, 1, 3, 4, 5},
         {1, 1, 0, 0, 0, 0, 0, 0}},
        {"the last frame's chunk damaged", [&](auto& b) { flip_crc(b, chunk_of_frame(5)); }, {0, 1, 2, 3, 4},
         {1, 1, 0, 0, 0, 0, 0, 0}},
        {"a chunk record length of 2^64-1",
         [&](auto& b) {
             // Overwrites the 8 length bytes behind the opcode. Adding such a length to an offset
             // wraps in 64 bits, and still only frame 1 may be missing: the playback has to find
             // the next chunk without relying on it.
             const uint64_t huge = ~uint64_t{0};
             std::memcpy(&b[chunks[chunk_of_frame(1)].offset + 1], &huge, 8);
         },
         {0, 2, 3, 4, 5}, {1, 1, 0, 0, 0, 0, 0, 0}},
        {"a chunk written twice",
         [&](auto& b) {
             // Puts a second copy of frame 3's chunk in front of frame 4's, so the file holds
             // frames 0 1 2 3 3 4 5. Frame 3 must play once and the copy be counted as a
             // duplicate.
             const std::vector<uint8_t> again = chunk_span(chunk_of_frame(3));
             const uint64_t after = chunks[chunk_of_frame(4)].offset;
             b.insert(b.begin() + static_cast<std::ptrdiff_t>(after), again.begin(), again.end());
         },
         {0, 1, 2, 3, 4, 5}, {0, 0, 0, 1, 0, 0, 0, 0}},
        {"the settings' chunk damaged", [&](auto& b) { flip_crc(b, kSettingsChunk); }, {0, 1, 2, 3, 4, 5},
         {1, 0, 0, 0, 0, 0, 1, 0}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case starts from an undamaged copy, which also keeps the offsets in chunks valid
        // for it.
        std::vector<uint8_t> bad = whole;
        k.damage(bad);
        const std::string damaged = dir_.file("damaged.mcap");
        mcap::test::write_bytes(damaged, bad.data(), bad.size());
        ASSERT_EQ(Lirex_OpenPlayback(library_, damaged.c_str(), LIREX_PLAYBACK_FAST, &playback_), 0);
        start_stream();
        // The limit lies above the six frames recorded, so a frame played twice shows up as a
        // wrong count instead of being cut off.
        const Played got = play_to_end(connection_, live.size() + 2);
        EXPECT_EQ(got.last, LIREX_RC_END_OF_STREAM);
        std::string sequences;
        for (const Captured& f : got.frames)
            sequences += " " + std::to_string(f.info.sequence) + "@" + std::to_string(f.info.monotonicNs);
        ASSERT_EQ(got.frames.size(), k.played.size()) << "played:" << sequences;
        for (size_t i = 0; i < k.played.size(); ++i) {
            // played maps the replay back to the live frames: with frame 2 damaged, got.frames[2]
            // is compared with live[3].
            EXPECT_EQ(got.frames[i].info.sequence, live[k.played[i]].info.sequence) << i;
            EXPECT_EQ(got.frames[i].raw, live[k.played[i]].raw) << i;
        }
        Lirex_PlaybackInfo info{};
        ASSERT_EQ(Lirex_GetPlaybackInfo(playback_, &info), 0);
        // Set in all cases, including the repeated chunk, where no frame is missing.
        EXPECT_EQ(info.damaged, 1u);
        EXPECT_EQ(info.frames, k.played.size());
        EXPECT_EQ(info.finished, 1u);
        Lirex_PlaybackDamage d{};
        ASSERT_EQ(Lirex_GetPlaybackDamage(playback_, &d), 0);
        EXPECT_EQ(d.damagedParts, k.expected.damagedParts);
        EXPECT_EQ(d.lostFrames, k.expected.lostFrames);
        EXPECT_EQ(d.duplicateFrames, k.expected.duplicateFrames);
        EXPECT_EQ(d.settingsLost, k.expected.settingsLost);
        // Still the end, asked again.
        Lirex_Frame* none = nullptr;
        EXPECT_EQ(Lirex_AcquireFrame(connection_, 2000, &none), LIREX_RC_END_OF_STREAM);
        Lirex_TofStopStreaming();
        ASSERT_EQ(Lirex_ClosePlayback(playback_), 0);
        // Nulled so that the next case opens into an empty handle and TearDown does not close this
        // playback again.
        playback_ = nullptr;
    }
}

// Frames recorded in another layout than the module's pulsing (a preset's)
// play in that layout; a frame of the wrong size, or a layout that changes
// part-way, never reaches the application as a misread frame.
TEST_F(RecordAndPlay, FramesPlayInTheLayoutTheyWereRecordedIn)
{
    const std::string path = dir_.file("preset50.mcap");
    // The preset starts the stream here instead of start_stream(), which would choose a format for
    // the module's own layout.
    ASSERT_EQ(Lirex_TofStartStreaming(50), 0);
    SettingsMessage settings;
    std::string failed;
    ASSERT_EQ(capture_settings(connection_, false, settings, failed), 0) << failed;
    std::vector<Captured> live;
    {
        Recorder recorder;
        ASSERT_TRUE(recorder.start(path, {}, settings).ok());
        while (live.size() < 3) {
            Lirex_Frame* frame = nullptr;
            ASSERT_EQ(Lirex_AcquireFrame(connection_, 2000, &frame), 0);
            EXPECT_TRUE(recorder.submit(frame));
            live.push_back(capture(frame));
            Lirex_ReleaseFrame(frame);
        }
        ASSERT_TRUE(recorder.stop().ok());
    }
    Lirex_TofStopStreaming();
    // The layout the replay must show. Its frames are three times the 345,600 bytes of the
    // module's own layout, so a mix-up of the two cannot go unseen.
    const Lirex_PulsingInfo wide = live[0].info.layout;
    ASSERT_EQ(wide.pulsesEffective, 720u);
    ASSERT_EQ(live[0].raw.size(), 1'036'800u);

    // The library back in the module's own layout before the playback opens.
    const Lirex_TofPulsingConfig pulsing{0, 120, 4, 1, 0, 0};
    ASSERT_EQ(Lirex_SetTofPulsingConfig(connection_, &pulsing, 0), 0);
    // start_stream() inside play() looks for a format of the reported layout, so it finds the wide
    // one only if opening the playback has replaced the layout set just above.
    const auto replayed = play(path, LIREX_PLAYBACK_FAST, live.size());
    ASSERT_EQ(replayed.size(), live.size());
    for (size_t i = 0; i < live.size(); ++i) {
        EXPECT_EQ(std::memcmp(&replayed[i].info.layout, &wide, sizeof wide), 0) << i;
        EXPECT_EQ(replayed[i].raw, live[i].raw) << i;
        EXPECT_EQ(replayed[i].record, live[i].record) << i;
    }
    Lirex_TofStopStreaming();
    ASSERT_EQ(Lirex_ClosePlayback(playback_), 0);
    playback_ = nullptr;

    // A stream format of another frame size: nothing is delivered cut.
    ASSERT_EQ(Lirex_OpenPlayback(library_, path.c_str(), LIREX_PLAYBACK_FAST, &playback_), 0);
    ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
    uint8_t count = 0;
    Lirex_StreamingFormatInfo formats[16] = {};
    ASSERT_EQ(Lirex_UVC_GetStreamingFormats(&count, formats), 0);
    // Starts at count, which means none found. The loop keeps the last format whose pulses differ
    // from the recording's; start_stream() is of no use here because it picks the one that fits.
    uint32_t other = count;
    for (uint32_t i = 0; i < count; ++i)
        if (formats[i].pulses != wide.pulsesEffective)
            other = i;
    ASSERT_LT(other, count);
    ASSERT_EQ(Lirex_UVC_SetStreamingFormat(other), 0);
    const Played misfit = play_to_end(connection_, live.size());
    EXPECT_EQ(misfit.last, LIREX_RC_END_OF_STREAM);
    EXPECT_TRUE(misfit.frames.empty());
    Lirex_PlaybackDamage d{};
    ASSERT_EQ(Lirex_GetPlaybackDamage(playback_, &d), 0);
    // All three frames are counted as unfit, and the stream still comes to a regular end instead
    // of running into the timeout.
    EXPECT_EQ(d.unfitFrames, live.size());
    Lirex_TofStopStreaming();
    ASSERT_EQ(Lirex_ClosePlayback(playback_), 0);
    playback_ = nullptr;

    // Frames of two layouts in one file, a frame of no bytes, and settings
    // that tell another layout than every frame's (read before the stream
    // ran in its own).
    Lirex_PulsingInfo narrow = wide;
    // 120 pulses interleaved 4 times give the 480 effective ones. The other members stay as in the
    // wide layout.
    narrow.pulsesEffective = 480;
    narrow.pulses = 120;
    narrow.interleave = 4;
    const std::string mixed = dir_.file("mixed.mcap");
    const std::string empty = dir_.file("empty_frame.mcap");
    const std::string stale = dir_.file("stale_settings.mcap");
    for (const std::string* file : {&mixed, &empty, &stale}) {
        RecordingFile out;
        ASSERT_TRUE(out.open(*file, {}).ok());
        SettingsMessage s = settings;
        // Only the stale file gets settings that contradict its frames; in the other two the
        // settings match the first frame.
        s.layout = file == &stale ? narrow : wide;
        ASSERT_TRUE(out.write_settings(s).ok());
        for (size_t i = 0; i < 3; ++i) {
            RawFrameMessage m;
            m.sequence = i;
            m.monotonic_ns = 1'000'000 * static_cast<int64_t>(i + 1);
            m.data_format = live[0].info.dataFormat;
            m.layout = wide;
            m.data = live[0].raw.data();
            m.size = live[0].raw.size();
            if (i == 1 && file == &mixed) {
                m.layout = narrow;
                // The size follows the narrow layout, so the frame is consistent in itself and
                // only the change of layout part-way is left to object to.
                m.size = frame_bytes_of(m.layout);
            }
            if (i == 1 && file == &empty)
                m.size = 0;
            ASSERT_TRUE(out.write_raw(m).ok());
        }
        ASSERT_TRUE(out.finish({}).ok());
    }
    EXPECT_EQ(Lirex_OpenPlayback(library_, mixed.c_str(), 0, &playback_), LIREX_RC_FAILURE);
    // The refused open must leave the handle null, since the next open and TearDown both rely on
    // it.
    ASSERT_EQ(playback_, nullptr);
    ASSERT_EQ(Lirex_OpenPlayback(library_, empty.c_str(), LIREX_PLAYBACK_FAST, &playback_), 0);
    start_stream();
    const Played without_empty = play_to_end(connection_, 3);
    EXPECT_EQ(without_empty.last, LIREX_RC_END_OF_STREAM);
    ASSERT_EQ(without_empty.frames.size(), 2u);
    // The empty frame in the middle is left out, and its neighbours keep their recorded numbers 0
    // and 2.
    EXPECT_EQ(without_empty.frames[1].info.sequence, 2u);
    ASSERT_EQ(Lirex_GetPlaybackDamage(playback_, &d), 0);
    EXPECT_EQ(d.badFrames, 1u);
    Lirex_TofStopStreaming();
    ASSERT_EQ(Lirex_ClosePlayback(playback_), 0);
    playback_ = nullptr;

    // The settings say 480 pulses and the frames 720. The frames win, and already when the
    // playback opens, because start_stream() chooses its format from the layout reported then.
    const auto in_frames_layout = play(stale, LIREX_PLAYBACK_FAST, 3);
    ASSERT_EQ(in_frames_layout.size(), 3u);
    for (const Captured& f : in_frames_layout) {
        EXPECT_EQ(std::memcmp(&f.info.layout, &wide, sizeof wide), 0);
        EXPECT_EQ(f.raw, live[0].raw);
    }
}

}  // namespace
}  // namespace lirex::record::test
