// Recordings played back as the library's video bridge, against the
// virtual module: the same frames give the same conversions as they did
// live, whatever the library's state was when the playback opened.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "mcap_files.h"
#include "platform/time_limits_test_seam.h"
#include "record/recording_file.h"
#include "record/settings_capture.h"
#include "support/reply_drain.h"

namespace lirex::record::test {
namespace {

using mcap::test::ScratchDir;

// Builds 44 bytes of header and then the values 0, step, 2 * step and so on as floats. With 100
// values and a step of 0.5 that is 444 bytes, ending in 49.5. Different counts and steps give
// calibrations that cannot be mistaken for each other.
std::vector<uint8_t> calibration_blob(uint32_t values, float step)
{
    std::vector<uint8_t> blob(44 + 4 * size_t{values}, 0);
    // The eight words fill the first 32 bytes and the 12 up to the values stay zero. The last word
    // is the length of the values in bytes, 400 for 100 of them.
    const uint32_t words[] = {0xFED1D708, 2, 1, 0, 0, 0, 5, 4 * values};
    std::memcpy(blob.data(), words, sizeof words);
    for (uint32_t i = 0; i < values; ++i) {
        const float v = step * static_cast<float>(i);
        std::memcpy(&blob[44 + 4 * i], &v, 4);
    }
    return blob;
}

// What the ToF frame exports give for the frame in the queue.
struct Views {
    std::vector<uint32_t> raw;
    std::vector<uint32_t> planes;
    std::vector<uint8_t> record;
    bool operator==(const Views&) const = default;
};

class Playback : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        Lirex_SetLogLevel(LIREX_LOG_OFF);
        // The module gets its state while no library is open. The first test keeps to the same
        // order when it changes that state: close, configure, open.
        configure_module(calibration_blob(100, 0.5f), {0, 120, 4, 1, 0, 0}, 1);
        open_library();
    }
    void TearDown() override
    {
        if (playback_ != nullptr)
            EXPECT_EQ(Lirex_ClosePlayback(playback_), 0);
        close_library();
        // Replaces whatever frame a test pushed, so that it does not turn up in the next test's
        // stream.
        LirexSim_PushFrame(nullptr, 0);
        LirexSim_Uninstall();
        Lirex_SetLogLevel(LIREX_LOG_PAYLOAD);
    }

    void configure_module(const std::vector<uint8_t>& blob, Lirex_TofPulsingConfig pulsing, uint32_t format)
    {
        ASSERT_EQ(LirexSim_SetCalibration(blob.data(), blob.size()), 0);
        ASSERT_EQ(LirexSim_SetTofPulsingConfig(&pulsing), 0);
        ASSERT_EQ(LirexSim_SetTofDataFormat(format), 0);
    }
    void open_library()
    {
        ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
        const Lirex_USBInfo info{4, "app"};
        ASSERT_EQ(Lirex_OpenConnectionUsb(library_, info, &connection_), 0);
    }
    // May be called more than once: the handles are nulled at the end, so TearDown can follow a
    // test that has already closed the library or opened it again.
    void close_library()
    {
        Lirex_TofStopStreaming();
        if (connection_ != nullptr)
            Lirex_CloseConnection(connection_);
        if (library_ != nullptr)
            Lirex_CloseLibrary(library_);
        connection_ = library_ = nullptr;
    }

    // The stream with the format that fits the pipeline's layout.
    void start_stream()
    {
        ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
        uint8_t count = 0;
        Lirex_StreamingFormatInfo formats[16] = {};
        ASSERT_EQ(Lirex_UVC_GetStreamingFormats(&count, formats), 0);
        Lirex_PulsingInfo layout{};
        ASSERT_EQ(Lirex_GetPulsingInfo(&layout), 0);
        // Starts at count, which means not found, and a later match replaces an earlier one. The
        // format is chosen from the layout the library holds now, so a playback has to be open
        // before this runs.
        uint32_t index = count;
        for (uint32_t i = 0; i < count; ++i)
            if (formats[i].pulses == layout.pulsesEffective && formats[i].lines == layout.linesEffective)
                index = i;
        ASSERT_LT(index, count) << "no stream format fits the layout";
        ASSERT_EQ(Lirex_UVC_SetStreamingFormat(index), 0);
    }

    // Takes the three exports one after another, each with its own acquisition. They describe the
    // same image only if the stream repeats one frame, as it does with a pushed frame or a
    // recording of copies. The buffers are sized from the current layout, so the stream must
    // already run in it.
    Views views()
    {
        Lirex_PulsingInfo layout{};
        EXPECT_EQ(Lirex_GetPulsingInfo(&layout), 0);
        Views v;
        int32_t got = 0;
        v.raw.resize(layout.samples);
        EXPECT_EQ(Lirex_AcquireTofFrameRaw(1, v.raw.data(), &got), 0);
        v.planes.resize(layout.samples);
        EXPECT_EQ(Lirex_AcquireTofFrames(connection_, 1, v.planes.data(), &got), 0);
        v.record.resize(320 + 16 * size_t{layout.pulsesEffective} * layout.linesEffective);
        EXPECT_EQ(Lirex_AcquireTofFramePcd(v.record.data()), 0);
        return v;
    }

    // Turns samples back into the bytes of a raw frame, low byte first: 0x1234 becomes 0x34, 0x12.
    // Only the lower 16 bits of a sample are kept.
    static std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& samples)
    {
        std::vector<uint8_t> bytes(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            bytes[2 * i] = static_cast<uint8_t>(samples[i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
        }
        return bytes;
    }

    // A recording of `frames` copies of raw with the module's settings as
    // they are now, 33 ms apart, sequence numbers from 10 with one gap.
    void record(const std::string& path, const std::vector<uint8_t>& raw, int frames, size_t chunk_size = 1 << 20)
    {
        SettingsMessage settings;
        std::string failed;
        // Reads the settings over the open connection, so the library must still be in the state
        // that the frames were taken in.
        ASSERT_EQ(capture_settings(connection_, false, settings, failed), 0) << failed;
        settings.realtime_ns = 1'750'000'000'000'000'000;
        settings.reason = "start";
        RecordingFile file;
        RecordingOptions options;
        options.chunk_size = chunk_size;
        ASSERT_TRUE(file.open(path, options).ok());
        ASSERT_TRUE(file.write_settings(settings).ok());
        for (int i = 0; i < frames; ++i) {
            RawFrameMessage m;
            // Gives the numbers 10, 11, 13, 14 and so on: 12 is the one left out.
            m.sequence = 10 + i + (i >= 2 ? 1 : 0);
            // The first and last of n frames lie (n - 1) * 33 ms apart: 66 ms for three, 99 ms for
            // four. The product is computed in int, which holds it up to i = 65.
            m.monotonic_ns = 9'000'000'000 + i * 33'000'000;
            m.realtime_ns = settings.realtime_ns + i * 33'000'000;
            m.data_format = settings.data_format;
            m.layout = settings.layout;
            m.data = raw.data();
            m.size = raw.size();
            ASSERT_TRUE(file.write_raw(m).ok());
        }
        ASSERT_TRUE(file.finish({static_cast<uint64_t>(frames), 0, 0, 1}).ok());
    }

    // Bounded wait for the playback's state.
    Lirex_PlaybackInfo wait_info(const std::function<bool(const Lirex_PlaybackInfo&)>& done, int limit_ms = 10000)
    {
        // Polls every 2 ms and returns the last state read, whether or not the condition was met
        // in time. Callers therefore check the wanted member again.
        Lirex_PlaybackInfo info{};
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < until) {
            EXPECT_EQ(Lirex_GetPlaybackInfo(playback_, &info), 0);
            if (done(info))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return info;
    }

    lirex::limits::test::ScopedShortLimits limits_;
    lirex::test::ScopedReplyDrain drain_;
    ScratchDir dir_;
    void* library_ = nullptr;
    void* connection_ = nullptr;
    void* playback_ = nullptr;
};

TEST_F(Playback, GivesTheLiveViewsOfTheSameFrameWhateverTheLibraryHoldsWhenItOpens)
{
    ASSERT_EQ(Lirex_SetAcquisitionDepthCorrection(1), 0);
    start_stream();
    // One scene frame, pushed back so that every acquisition sees it.
    Views first = views();
    const std::vector<uint8_t> raw = bytes_of(first.raw);
    ASSERT_EQ(LirexSim_PushFrame(raw.data(), raw.size()), 0);
    Views live;
    // Frames queued before the push may still come first, so up to 20 rounds are taken until the
    // raw samples match. live starts out empty, so at least one round runs.
    for (int i = 0; i < 20 && live.raw != first.raw; ++i)
        live = views();
    ASSERT_EQ(live.raw, first.raw) << "the pushed frame reaches the queue";
    // Taken once more now that the pushed frame is known to have arrived, so that all three views
    // stem from it.
    live = views();
    const std::string path = dir_.file("live.mcap");
    record(path, raw, 3);
    float recorded_corrections[4096];
    uint32_t recorded_count = 0;
    // Read before the library is closed, as the values to compare with once the playback has
    // opened over another calibration.
    ASSERT_EQ(Lirex_GetDepthCorrections(recorded_corrections, &recorded_count), 0);

    // Another module state: other calibration, layout and data format.
    close_library();
    LirexSim_PushFrame(nullptr, 0);
    configure_module(calibration_blob(60, 2.0f), {0, 90, 2, 3, 0, 0}, 2);
    open_library();
    ASSERT_EQ(Lirex_SetAcquisitionDepthCorrection(1), 0);
    Lirex_PulsingInfo other{};
    ASSERT_EQ(Lirex_GetPulsingInfo(&other), 0);
    // Makes sure that the second state really differs. With equal sample counts, a playback that
    // ignored the recorded layout could go unnoticed.
    ASSERT_NE(other.samples, live.raw.size());

    // Looping keeps frames coming for the three acquisitions of views(), however many the queue
    // has passed over by then.
    ASSERT_EQ(Lirex_OpenPlayback(library_, path.c_str(), LIREX_PLAYBACK_FAST | LIREX_PLAYBACK_LOOP, &playback_), 0);
    float corrections[4096];
    uint32_t count = 0;
    // Asked before the stream starts: opening the playback must by itself have put the recorded
    // corrections in place of those of the 60-value calibration.
    ASSERT_EQ(Lirex_GetDepthCorrections(corrections, &count), 0);
    ASSERT_EQ(count, recorded_count);
    EXPECT_EQ(std::memcmp(corrections, recorded_corrections, count * sizeof(float)), 0);
    start_stream();
    const Views replayed = views();
    EXPECT_EQ(replayed.raw, live.raw);
    EXPECT_EQ(replayed.planes, live.planes);
    EXPECT_EQ(replayed.record, live.record);

    Lirex_PlaybackInfo info{};
    ASSERT_EQ(Lirex_GetPlaybackInfo(playback_, &info), 0);
    EXPECT_EQ(info.frames, 3u);
    EXPECT_GE(info.delivered, 1u);
    EXPECT_EQ(info.cut, 0u);
    // Three frames 33 ms apart span two intervals.
    EXPECT_EQ(info.durationNs, 66'000'000);
}

TEST_F(Playback, KeepsTheRecordedPaceOrRunsAsFastAsFramesAreTaken)
{
    start_stream();
    Views first = views();
    const std::string path = dir_.file("pace.mcap");
    record(path, bytes_of(first.raw), 4);  // 99 ms from the first frame to the last
    Lirex_TofStopStreaming();

    ASSERT_EQ(Lirex_OpenPlayback(library_, path.c_str(), 0, &playback_), 0);
    // The clock starts before the stream does, so the measured time covers the whole replay. Only
    // a lower bound is checked, since a busy machine may take longer.
    const auto start = std::chrono::steady_clock::now();
    start_stream();
    // Nobody takes frames here. At the recorded pace the playback must still run through all four
    // and finish, without waiting for a reader.
    const Lirex_PlaybackInfo paced = wait_info([](const auto& i) { return i.finished != 0; });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(paced.finished, 1u);
    EXPECT_EQ(paced.delivered, 4u);
    EXPECT_GE(took, std::chrono::milliseconds(99));
    ASSERT_EQ(Lirex_ClosePlayback(playback_), 0);
    playback_ = nullptr;

    // As fast as possible, and looping: frames keep coming as long as they
    // are taken, and no more than two wait unseen.
    ASSERT_EQ(Lirex_OpenPlayback(library_, path.c_str(), LIREX_PLAYBACK_FAST | LIREX_PLAYBACK_LOOP, &playback_), 0);
    start_stream();
    // Twelve frames out of a recording of four are three passes' worth, enough to bring the pass
    // count to the 2 awaited below.
    for (int i = 0; i < 12; ++i) {
        std::vector<uint32_t> raw(first.raw.size());
        int32_t got = 0;
        ASSERT_EQ(Lirex_AcquireTofFrameRaw(1, raw.data(), &got), 0);
    }
    const Lirex_PlaybackInfo fast = wait_info([](const auto& i) { return i.passes >= 2; });
    EXPECT_GE(fast.passes, 2u);
    // A looping playback has no end to report, however many passes it has made.
    EXPECT_EQ(fast.finished, 0u);
}

TEST_F(Playback, ACutRecordingPlaysUpToItsLastWholeChunk)
{
    start_stream();
    const std::vector<uint8_t> raw = bytes_of(views().raw);
    Lirex_TofStopStreaming();
    const std::string whole = dir_.file("whole.mcap");
    record(whole, raw, 8, 1);  // a chunk per frame
    const auto bytes = mcap::test::read_bytes(whole);
    mcap::Reader reader;
    ASSERT_TRUE(reader.open(whole).ok());
    const auto& chunks = reader.chunks();
    ASSERT_EQ(chunks.size(), 10u) << "the static transforms, the settings, then a chunk per frame";
    // Somewhere inside the sixth frame's chunk: five whole frames remain.
    std::mt19937 random(17);
    // The seed is fixed, so the cut falls on the same byte in each run. Chunk 7 holds the sixth
    // frame, behind the two leading chunks and five frames. The cut keeps at least 1 byte of it
    // and leaves out at least 2, so the chunk is begun but not whole.
    const uint64_t cut = chunks[7].offset + 1 + random() % (chunks[7].length - 2);
    const std::string path = dir_.file("cut.mcap");
    mcap::test::write_bytes(path, bytes.data(), cut);

    ASSERT_EQ(Lirex_OpenPlayback(library_, path.c_str(), LIREX_PLAYBACK_FAST, &playback_), 0);
    Lirex_PlaybackInfo info{};
    ASSERT_EQ(Lirex_GetPlaybackInfo(playback_, &info), 0);
    // Known as soon as the playback is open, before any frame is played.
    EXPECT_EQ(info.cut, 1u);
    EXPECT_EQ(info.frames, 5u);
    start_stream();
    // Frames in arrival order, none skipped: each whole frame once, then
    // the end of the stream.
    for (int i = 0; i < 5; ++i) {
        std::vector<uint32_t> samples(raw.size() / 2);
        Lirex_Frame* frame = nullptr;
        // No connection is passed: the frames come from the playback that is open in the library.
        ASSERT_EQ(Lirex_AcquireFrame(nullptr, 2000, &frame), 0) << "frame " << i;
        EXPECT_EQ(Lirex_FrameGetRawSamples(frame, samples.data(), samples.size()), 0);
        Lirex_ReleaseFrame(frame);
        EXPECT_EQ(bytes_of(samples), raw);
    }
    Lirex_Frame* none = nullptr;
    EXPECT_EQ(Lirex_AcquireFrame(nullptr, 2000, &none), LIREX_RC_END_OF_STREAM);
    info = wait_info([](const auto& i) { return i.finished != 0; });
    EXPECT_EQ(info.finished, 1u);
    EXPECT_EQ(info.delivered, 5u);
    // A file that stops short is reported as cut and not counted as damaged as well.
    EXPECT_EQ(info.damaged, 0u);
}

TEST_F(Playback, RefusesWhatItCannotPlay)
{
    // The refused opens get a handle of their own, so playback_ holds only the one that succeeds
    // and TearDown closes just that.
    void* handle = nullptr;
    const std::string missing = dir_.file("missing.mcap");
    EXPECT_EQ(Lirex_OpenPlayback(library_, missing.c_str(), 0, &handle), LIREX_RC_FAILURE);
    EXPECT_EQ(Lirex_OpenPlayback(nullptr, missing.c_str(), 0, &handle), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_OpenPlayback(library_, missing.c_str(), 4, &handle), LIREX_RC_INVALID_ARG);
    // The address of a local variable stands for a handle the library did not give out. It is
    // refused with a code of its own, different from that for a null handle.
    int not_a_library = 0;
    EXPECT_EQ(Lirex_OpenPlayback(&not_a_library, missing.c_str(), 0, &handle), LIREX_RC_NOT_INITIALIZED);

    // An MCAP file, but not a recording of this system.
    const std::string other = dir_.file("other.mcap");
    ASSERT_TRUE(mcap::test::write_sample(other, mcap::Compression::Lz4, mcap::test::sample_messages(3, 1)).ok());
    EXPECT_EQ(Lirex_OpenPlayback(library_, other.c_str(), 0, &handle), LIREX_RC_FAILURE);

    start_stream();
    const std::string path = dir_.file("ok.mcap");
    record(path, bytes_of(views().raw), 1);
    ASSERT_EQ(Lirex_OpenPlayback(library_, path.c_str(), 0, &playback_), 0);
    // One playback at a time: the second open is refused even for the same file, and the first
    // stays open. The refused calls after it must not disturb it either, since TearDown expects to
    // close it without an error.
    EXPECT_EQ(Lirex_OpenPlayback(library_, path.c_str(), 0, &handle), LIREX_RC_ALREADY_OPEN);
    EXPECT_EQ(Lirex_ClosePlayback(&not_a_library), LIREX_RC_NOT_CONNECTED);
    EXPECT_EQ(Lirex_GetPlaybackInfo(playback_, nullptr), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_ClosePlayback(nullptr), LIREX_RC_INVALID_ARG);
}

}  // namespace
}  // namespace lirex::record::test
