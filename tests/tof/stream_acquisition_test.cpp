/*
 * Drives the pipeline's stream from connect through format choice, start, stop and close, and then
 * its frame conversions. The fake library supplies the formats, frames and error codes and counts
 * the calls it gets, which shows what the pipeline asked for and what it skipped. Connecting comes
 * first, because formats can be selected and streaming switched only on a live connection. The
 * acquisition tests start connected, push 16-bit frames into the fake's queue and read them back
 * as planes, raw values, split pairs or a point cloud, each conversion using the layout and data
 * format set at that moment.
 */
#include <cstring>
#include <vector>

#include "pipeline_fixture.h"

namespace krel::toflib {
namespace {

TEST_F(PipelineTest, ConnectReadsFormatsAndDerivesTheirLayouts)
{
    auto& s = fake::stream();
    s.formats.push_back({960, 720, 16, 33333});  // 960 * 16 / 8 / 4 = 480 pulses
    s.formats.push_back({1440, 720, 16, 66666});
    ASSERT_EQ(connect_quietly(), LIREX_RC_SUCCESS);
    // The byte count is 360 * 720 pixels at 4 bytes each.
    EXPECT_EQ(last_stdout_, "n_pulses_effective_:360, n_lines_effective_:720, frame_total_bytes_:1036800\n");
    EXPECT_TRUE(pipeline_->connected());
    EXPECT_EQ(pipeline_->stream_connection_type(), 2u);

    uint8_t count = 0;
    Lirex_StreamingFormatInfo formats[16] = {};
    ASSERT_EQ(pipeline_->get_streaming_formats(&count, formats), LIREX_RC_SUCCESS);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(formats[0].pulses, 480u);
    EXPECT_EQ(formats[0].lines, 720u);
    EXPECT_EQ(formats[0].frameInterval, 33333u);
    EXPECT_EQ(formats[1].pulses, 720u);

    // A second connect keeps the stream it has.
    EXPECT_EQ(connect_quietly(), LIREX_RC_SUCCESS);
    // Both counters cover the two connect calls, so the second one reached neither library
    // function.
    EXPECT_EQ(s.creates, 1);
    EXPECT_EQ(s.connects, 1);
}

TEST_F(PipelineTest, FormatsBeyondSixteenAreDropped)
{
    for (uint32_t i = 0; i < 40; ++i) {
        fake::stream().formats.push_back(format_of_pulses(360 + i));
    }
    ASSERT_EQ(connect_quietly(), LIREX_RC_SUCCESS);
    uint8_t count = 0;
    Lirex_StreamingFormatInfo formats[17] = {};
    formats[16].pulses = 0xABCD;
    ASSERT_EQ(pipeline_->get_streaming_formats(&count, formats), LIREX_RC_SUCCESS);
    EXPECT_EQ(count, 16);
    // The first sixteen are kept in their order: index 15 is 360 + 15 = 375 pulses.
    EXPECT_EQ(formats[15].pulses, 375u);
    EXPECT_EQ(formats[16].pulses, 0xABCDu) << "the caller's 16 records are not overrun";
    EXPECT_EQ(pipeline_->set_streaming_format(16), LIREX_RC_INVALID_ARG);
}

TEST_F(PipelineTest, FailedConnectsUndoTheirWork)
{
    struct Case {
        const char* name;
        void (*setup)();
        LIREX_RC result;
        int destroys;
    };
    // A failed create leaves no context to destroy. The two later failures happen with a context
    // in hand, which must be destroyed exactly once.
    const Case cases[] = {
        {"create", [] { fake::stream().create_result = TOFLIB_ERROR; }, LIREX_RC_STREAM_CREATE_FAILED, 0},
        {"connect", [] { fake::stream().connect_result = TOFLIB_ERROR; }, LIREX_RC_NOT_CONNECTED, 1},
        {"formats", [] { fake::stream().formats_result = TOFLIB_ERROR; }, LIREX_RC_INVALID_ARG, 1},
    };
    for (const auto& c : cases) {
        // The pipeline is the same for all cases. If a failed connect left a context behind, the
        // next connect would keep it and never reach the failure set up here.
        fake::reset();
        c.setup();
        EXPECT_EQ(connect_quietly(), c.result) << c.name;
        EXPECT_EQ(last_stdout_, "") << c.name;
        EXPECT_FALSE(pipeline_->connected()) << c.name;
        EXPECT_EQ(pipeline_->stream_connection_type(), 1u) << c.name;
        EXPECT_EQ(fake::stream().destroys, c.destroys) << c.name;
        EXPECT_EQ(pipeline_->config_streaming(1), LIREX_RC_NOT_INITIALIZED) << c.name;
    }
}

TEST_F(PipelineTest, SelectingAFormatSetsTheLayoutItImplies)
{
    auto& s = fake::stream();
    for (uint32_t pulses : {480u, 720u, 1440u, 100u, 240u}) {
        s.formats.push_back(format_of_pulses(pulses));
    }
    EXPECT_EQ(pipeline_->set_streaming_format(0), LIREX_RC_NOT_INITIALIZED);
    ASSERT_EQ(connect_quietly(), LIREX_RC_SUCCESS);

    struct Case {
        uint8_t index;
        uint32_t interleave, pulses;
    };
    // Effective pulses split into factor times pulses: 480 = 4 * 120, 720 = 2 * 360, 1440 = 4 *
    // 360 and 240 = 2 * 120. Index 3, with 100 pulses, is left for the refusal below.
    for (const Case& c : {Case{0, 4, 120}, Case{1, 2, 360}, Case{2, 4, 360}, Case{4, 2, 120}}) {
        testing::internal::CaptureStdout();
        ASSERT_EQ(pipeline_->set_streaming_format(c.index), LIREX_RC_SUCCESS);
        const std::string line = testing::internal::GetCapturedStdout();
        const Lirex_PulsingInfo info = pipeline_->pulsing_info();
        EXPECT_EQ(info.interleave, c.interleave) << int(c.index);
        EXPECT_EQ(info.pulses, c.pulses) << int(c.index);
        EXPECT_EQ(s.selected.back(), c.index);
        // Samples are 16 bits wide, hence the factor 2. For index 0 that is 120 * 720 * 2 =
        // 172,800 samples and 345,600 bytes.
        EXPECT_EQ(line, "n_pulses_effective_:" + std::to_string(info.pulsesEffective) +
                            ", n_lines_effective_:" + std::to_string(info.linesEffective) +
                            ", frame_total_bytes_:" + std::to_string(info.samples * 2) + "\n");
        EXPECT_EQ(pipeline_->geometry().pulses(), info.pulsesEffective);
    }
    // 100 derived pulses give an interleave factor of 0: refused before the
    // bridge is asked.
    const size_t selections = s.selected.size();
    const Lirex_PulsingInfo before = pipeline_->pulsing_info();
    EXPECT_EQ(pipeline_->set_streaming_format(3), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(s.selected.size(), selections);
    EXPECT_EQ(pipeline_->pulsing_info().interleave, before.interleave);
    EXPECT_EQ(pipeline_->set_streaming_format(5), LIREX_RC_INVALID_ARG) << "index equal to the count";

    s.set_format_result = TOFLIB_ERROR;
    EXPECT_EQ(pipeline_->set_streaming_format(0), LIREX_RC_FAILURE);
}

TEST_F(PipelineTest, StartStreamingConnectsAndSelectsEveryMatchingFormat)
{
    auto& s = fake::stream();
    s.formats = {format_of_pulses(720), format_of_pulses(360), format_of_pulses(720)};
    testing::internal::CaptureStdout();
    // Preset 50 stands for interleave 2 with 360 pulses, so it looks for formats of 720 effective
    // pulses. Both matches, indexes 0 and 2, are selected in turn, and the later one is the last
    // the library hears of.
    ASSERT_EQ(pipeline_->start_streaming(50), LIREX_RC_SUCCESS);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.selected, (std::vector<uint8_t>{0, 2}));
    const Lirex_PulsingInfo info = pipeline_->pulsing_info();
    EXPECT_EQ(info.interleave, 2u);
    EXPECT_EQ(info.pulses, 360u);
    EXPECT_EQ(info.pulsesEffective, 720u);
    // Every state that depends on the layout follows the preset.
    EXPECT_EQ(pipeline_->geometry().pulses(), 720);
    EXPECT_EQ(pipeline_->geometry().lines(), 360);
    EXPECT_EQ(header_line(5), "WIDTH 259200");
    EXPECT_EQ(correction_->columns(), 45);
    EXPECT_EQ(correction_->rows(), 24);

    s.selected.clear();
    // The stream is already connected. Preset 20 needs 4 * 120 = 480 pulses, which none of the
    // three formats has, yet the start succeeds and the layout changes.
    ASSERT_EQ(pipeline_->start_streaming(20), LIREX_RC_SUCCESS);
    EXPECT_TRUE(s.selected.empty()) << "no format of 480 pulses";
    EXPECT_EQ(pipeline_->pulsing_info().pulsesEffective, 480u);
    EXPECT_EQ(pipeline_->n_pixels(), 86400u);
    EXPECT_EQ(pipeline_->geometry().pulses(), 480);
    EXPECT_EQ(pipeline_->geometry().lines(), 180);
    EXPECT_EQ(header_line(8), "POINTS 86400");
    EXPECT_EQ(correction_->columns(), 15);
    // 480 * 180 pixels at 4 bytes each.
    EXPECT_EQ(s.frame_size, 345'600) << "without a format the frames are expected in the preset's size";

    // Needs a preset with a matching format: preset 20 selects nothing here and would never meet
    // this error.
    s.set_format_result = TOFLIB_ERROR;
    EXPECT_EQ(pipeline_->start_streaming(50), LIREX_RC_FAILURE);
}

TEST_F(PipelineTest, StartStreamingReportsAnyConnectFailureAsCreateFailure)
{
    fake::stream().connect_result = TOFLIB_ERROR;
    // A direct connect reports the same failure as LIREX_RC_NOT_CONNECTED; start_streaming
    // replaces that code with its own.
    EXPECT_EQ(pipeline_->start_streaming(20), LIREX_RC_STREAM_CREATE_FAILED);
}

TEST_F(PipelineTest, StreamSwitchingAndClosing)
{
    EXPECT_EQ(pipeline_->stop_streaming(), LIREX_RC_FAILURE) << "no context to stop";
    ASSERT_EQ(connect_quietly(), LIREX_RC_SUCCESS);
    auto& s = fake::stream();
    EXPECT_EQ(pipeline_->config_streaming(1), LIREX_RC_SUCCESS);
    EXPECT_EQ(pipeline_->config_streaming(0), LIREX_RC_SUCCESS);
    // The value 7 stops the stream just as 0 does, which makes two stops in all.
    EXPECT_EQ(pipeline_->config_streaming(7), LIREX_RC_SUCCESS);
    EXPECT_EQ(s.starts, 1);
    EXPECT_EQ(s.stops, 2);
    s.start_result = TOFLIB_INVALID_STATE;
    EXPECT_EQ(pipeline_->config_streaming(1), LIREX_RC_SUCCESS) << "17 is not a failure";
    s.start_result = TOFLIB_ERROR;
    EXPECT_EQ(pipeline_->config_streaming(1), LIREX_RC_STREAM_CONTROL_FAILED);
    EXPECT_EQ(pipeline_->stop_streaming(), LIREX_RC_SUCCESS);

    s.disconnect_result = TOFLIB_ERROR;
    // The context survives a failed disconnect, so the next close can try again.
    EXPECT_EQ(pipeline_->close_stream(), LIREX_RC_STREAM_DISCONNECT_FAILED);
    EXPECT_EQ(s.destroys, 0) << "the destroy is skipped";
    s.disconnect_result = TOFLIB_OK;
    s.destroy_result = TOFLIB_ERROR;
    // A failed destroy is reported, but the pipeline still lets go of the context; the third close
    // finds nothing to do and succeeds.
    EXPECT_EQ(pipeline_->close_stream(), LIREX_RC_INCOMPLETE);
    EXPECT_FALSE(pipeline_->connected());
    EXPECT_EQ(pipeline_->close_stream(), LIREX_RC_SUCCESS) << "nothing left to close";
}

// --- acquisition ---------------------------------------------------------------

std::vector<uint16_t> filled_frame(uint32_t samples, uint16_t first)
{
    // Sample i holds first + i, wrapped at 65,536. Neighbouring samples differ by one, so a value
    // read back tells which sample it came from.
    std::vector<uint16_t> values(samples);
    for (uint32_t i = 0; i < samples; ++i) {
        values[i] = static_cast<uint16_t>(first + i);
    }
    return values;
}

class AcquisitionTest : public PipelineTest {
protected:
    void SetUp() override
    {
        // The base class must run first: it resets the fakes and builds the pipeline that is
        // connected next. The frame size is set last, to the default layout's 518,400 samples of 2
        // bytes.
        PipelineTest::SetUp();
        ASSERT_EQ(connect_quietly(), LIREX_RC_SUCCESS);
        fake::stream().frame_size = 1'036'800;
    }
    void push(const std::vector<uint16_t>& values) { fake::stream().frames.push_back(fake::frame_bytes(values)); }
};

TEST_F(AcquisitionTest, PlaneFramesFollowEachOther)
{
    push(filled_frame(518400, 10));
    push(filled_frame(518400, 20));
    // Each frame takes 518,400 entries: 259,200 ranges from the even samples, then 259,200
    // intensities from the odd ones. The second frame's intensities thus begin at 518,400 +
    // 259,200 = 777,600.
    std::vector<uint32_t> planes(2 * 518400, 0);
    int32_t acquired = -1;
    ASSERT_EQ(pipeline_->acquire_planes(2, false, planes.data(), &acquired), LIREX_RC_SUCCESS);
    EXPECT_EQ(acquired, 2);
    EXPECT_EQ(planes[0], 10u);
    EXPECT_EQ(planes[259200], 11u);
    EXPECT_EQ(planes[518400], 20u);
    EXPECT_EQ(planes[777600], 21u);

    acquired = -1;
    // Asking for zero frames is a success that writes 0 to the count.
    ASSERT_EQ(pipeline_->acquire_planes(0, false, planes.data(), &acquired), LIREX_RC_SUCCESS);
    EXPECT_EQ(acquired, 0);

    // Without a new frame the previous one is converted again.
    ASSERT_EQ(pipeline_->acquire_planes(1, false, planes.data(), &acquired), LIREX_RC_SUCCESS);
    // Entry 0 held 10 from the first frame, so 20 proves that the frame converted last was used
    // again.
    EXPECT_EQ(planes[0], 20u);

    fake::stream().get_frame_result = TOFLIB_ERROR;
    acquired = -1;
    EXPECT_EQ(pipeline_->acquire_planes(1, false, planes.data(), &acquired), LIREX_RC_STREAM_CONTROL_FAILED);
    EXPECT_EQ(acquired, -1) << "left unwritten";
}

TEST_F(AcquisitionTest, InterleavedPlanesWithLineReversal)
{
    pipeline_->apply_pulsing_config({0, 120, 4, 1, 0, 0});
    pipeline_->set_line_reverse(true);
    std::vector<uint16_t> raw(172800, 0);
    raw[(1 * 120 + 0) * 2] = 11;  // raw line 1, pulse 0
    raw[(2 * 120 + 0) * 2] = 22;
    raw[(4 * 120 + 0) * 2] = 44;
    push(raw);
    std::vector<uint32_t> planes(172800);
    int32_t acquired = 0;
    ASSERT_EQ(pipeline_->acquire_planes(1, true, planes.data(), &acquired), LIREX_RC_SUCCESS);
    EXPECT_EQ(planes[477], 11u);
    EXPECT_EQ(planes[2], 22u);
    EXPECT_EQ(planes[480], 44u);
}

TEST_F(AcquisitionTest, RawKeepsTheLastFrameAndSplitTakesPairs)
{
    push(filled_frame(518400, 1));
    push(filled_frame(518400, 2));
    push(filled_frame(518400, 3));
    // Room for a single frame is enough even for three acquisitions, because each frame overwrites
    // the one before.
    std::vector<uint32_t> raw(518400);
    int32_t acquired = 0;
    ASSERT_EQ(pipeline_->acquire_raw(3, raw.data(), &acquired), LIREX_RC_SUCCESS);
    EXPECT_EQ(acquired, 3);
    EXPECT_EQ(fake::stream().frames_taken, 3);
    EXPECT_EQ(raw[0], 3u);
    EXPECT_EQ(raw[518399], 3u + 518399u % 65536u);

    push(filled_frame(518400, 100));
    std::vector<uint16_t> first(259200), second(259200);
    ASSERT_EQ(pipeline_->acquire_split(first.data(), second.data()), LIREX_RC_SUCCESS);
    // Samples alternate between the two outputs: 100 goes to the first, 101 to the second, 102 to
    // the first again.
    EXPECT_EQ(first[0], 100);
    EXPECT_EQ(second[0], 101);
    EXPECT_EQ(first[1], 102);
}

TEST_F(AcquisitionTest, PointCloudOfTheDefaultLayout)
{
    // This repeats the default layout on purpose: the WIDTH and POINTS lines are written only once
    // a pulsing configuration has been applied.
    pipeline_->apply_pulsing_config({0, 360, 1, 1, 0, 0});
    pipeline_->apply_data_format(1);
    std::vector<uint16_t> raw(518400, 0);
    raw[0] = 300;
    raw[1] = 600;
    push(raw);
    // The cloud is ten header lines of 32 bytes followed by 16 bytes per pixel. The 16 extra bytes
    // and the 0xEE fill reveal a write past its end.
    std::vector<unsigned char> cloud(4'147'520 + 16, 0xEE);
    ASSERT_EQ(pipeline_->acquire_point_cloud(cloud.data()), LIREX_RC_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const char*>(&cloud[5 * 32]), "WIDTH 259200");
    EXPECT_STREQ(reinterpret_cast<const char*>(&cloud[8 * 32]), "POINTS 259200");
    EXPECT_STREQ(reinterpret_cast<const char*>(&cloud[3 * 32]), "TYPE I I I U");
    int32_t point[4];
    std::memcpy(point, &cloud[320], 16);
    EXPECT_EQ(point[0], 179);
    EXPECT_EQ(point[1], 180);
    // Follows from (1 - range / reference) * 221.81, cut to an integer: a range of 300 gives 23
    // for a reference of about 335.
    EXPECT_EQ(point[2], 23);
    EXPECT_EQ(point[3], 1000);
    EXPECT_EQ(cloud[4'147'520], 0xEE) << "nothing past 320 + 16 x 259,200 bytes";
    // The last byte of the last point belongs to its intensity. It no longer holds the fill value,
    // so the points reach the very end.
    EXPECT_NE(cloud[4'147'519], 0xEE);
}

TEST_F(AcquisitionTest, FramesLargerThanTheBufferAreCut)
{
    auto& s = fake::stream();
    // The fake watches the pipeline's own frame buffer and sets overrun when a copy goes past its
    // end. The frame pushed below is 10,000 bytes too long.
    s.guarded_buffer = pipeline_->frame_buffer();
    s.guarded_bytes = kFrameBufferBytes;
    std::vector<uint16_t> big(kFrameBufferBytes / 2 + 5000, 7);
    big[0] = 1234;
    s.frame_size = static_cast<int64_t>(big.size() * 2);
    push(big);
    // Sized for the layout and not for the frame: only the layout's samples are converted, however
    // much arrives.
    std::vector<uint32_t> raw(518400);
    int32_t acquired = 0;
    ASSERT_EQ(pipeline_->acquire_raw(1, raw.data(), &acquired), LIREX_RC_SUCCESS);
    EXPECT_FALSE(s.overrun);
    EXPECT_EQ(raw[0], 1234u);
    // The last 16-bit value of the buffer is filled, so the frame was cut at the buffer's end and
    // not earlier.
    EXPECT_EQ(pipeline_->frame_buffer()[kFrameBufferBytes / 2 - 1], 7);

    // Queued frames keep the size they had; the expected size went down.
    s.frame_size = 1'036'800;
    big[0] = 4321;
    push(big);
    ASSERT_EQ(pipeline_->acquire_raw(1, raw.data(), &acquired), LIREX_RC_SUCCESS);
    EXPECT_FALSE(s.overrun);
    EXPECT_EQ(raw[0], 4321u);

    // One more than a signed 32-bit integer can hold.
    s.frame_size = int64_t{INT32_MAX} + 1;  // a size the library cannot report
    EXPECT_EQ(pipeline_->acquire_raw(1, raw.data(), &acquired), LIREX_RC_STREAM_CONTROL_FAILED);
}

TEST_F(AcquisitionTest, FrameCountAsksTheQueue)
{
    fake::stream().queue_size = 5;
    int32_t count = -1;
    EXPECT_EQ(pipeline_->frame_count(&count), LIREX_RC_SUCCESS);
    EXPECT_EQ(count, 5);
    // A negative queue size is the library's error signal and must not reach the caller as a
    // count.
    fake::stream().queue_size = -1;
    EXPECT_EQ(pipeline_->frame_count(&count), LIREX_RC_STREAM_CONTROL_FAILED);
}

TEST_F(AcquisitionTest, DepthCorrectionInsideAcquisitionIsOffUntilSwitchedOn)
{
    // Grid method: every cell of slice 0 subtracts 5.
    std::vector<float> corrections(8 * TofDepthCorrection::kSliceCells, 5.0f);
    // The limit of 1000 lies well above the range of 300 used below, so the correction of 5
    // applies and gives 295.
    std::vector<float> thresholds(8 * TofDepthCorrection::kSliceCells, 1000.0f);
    ASSERT_TRUE(correction_->configure_grid(corrections.data(), thresholds.data(), corrections.data(),
                                            thresholds.data(), TofDepthCorrection::kSliceCells));
    correction_->set_version(0);
    pipeline_->apply_pulsing_config({0, 360, 1, 1, 0, 0});

    std::vector<uint16_t> raw(518400, 300);
    std::vector<uint32_t> planes(518400);
    std::vector<unsigned char> cloud(4'147'520);
    int32_t acquired = 0;
    // The z value is the third integer of the first point, 8 bytes behind the 320-byte header. It
    // is copied out because the bytes carry no alignment promise for an int32_t.
    auto z0 = [&] {
        int32_t z;
        std::memcpy(&z, &cloud[320 + 8], 4);
        return z;
    };

    struct Case {
        uint32_t format;
        bool on;
        uint32_t plane_range;
        bool cloud_corrected;
    };
    // Format 0 sets the two conversions apart: with the correction on, its plane keeps the raw 300
    // while its cloud still uses 295.
    const Case cases[] = {{1, false, 300, false}, {1, true, 295, true}, {2, true, 295, true},
                          {0, true, 300, true},   {0, false, 300, false}};
    for (const auto& c : cases) {
        pipeline_->apply_data_format(c.format);
        pipeline_->set_acquisition_correction(c.on);
        // One frame serves both conversions, as the point cloud call converts the frame taken by
        // the planes call. The cloud expects 295 and not 290, so the correction must leave the
        // buffered samples alone.
        push(raw);
        ASSERT_EQ(pipeline_->acquire_planes(1, false, planes.data(), &acquired), LIREX_RC_SUCCESS);
        EXPECT_EQ(planes[0], c.plane_range) << "format " << c.format << " on " << c.on;
        // Every raw sample is 300, so an intensity of 300 next to a range of 295 shows that only
        // ranges are corrected.
        EXPECT_EQ(planes[259200], 300u) << "intensity plane";
        ASSERT_EQ(pipeline_->acquire_point_cloud(cloud.data()), LIREX_RC_SUCCESS);
        // Read anew for each case, since apply_data_format() can switch the reference table.
        const float ref = pipeline_->geometry().reference(0, 0);
        const float range = c.cloud_corrected ? 295.0f : 300.0f;
        EXPECT_EQ(z0(), static_cast<int32_t>((1.0f - range / ref) * 221.81f)) << "format " << c.format;
    }
}

}  // namespace
}  // namespace krel::toflib
