/*
 * Checks how the pipeline turns a pulsing configuration and a data format into one layout, and how
 * that layout reaches the point cloud header, the geometry tables, the correction grid and the
 * module's interleave register. Refused or failed calls are followed by checks that the earlier
 * state still stands. The later tests script the fake module and let the startup functions read
 * calibration, pulsing and format from it. Several tests apply settings one after another to the
 * same pipeline, so the order of their steps matters.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include "pipeline_fixture.h"
#include "tof/pipeline_startup.h"

namespace krel::toflib {
namespace {

// Compares all eight fields as one vector, so a mismatch prints the whole layout. For 120 pulses,
// 720 lines and interleave 4, the effective size is 120 * 4 = 480 pulses by 720 / 4 = 180 lines,
// and two samples per pixel give 120 * 720 * 2 = 172,800.
void expect_info(const Lirex_PulsingInfo& info, std::vector<uint32_t> want)
{
    const std::vector<uint32_t> got = {info.interleave,      info.pulsingParam,   info.pulses,  info.lines,
                                       info.pulsesEffective, info.linesEffective, info.samples, info.bytesPerPixel};
    EXPECT_EQ(got, want);
}

TEST_F(PipelineTest, ConstructionGivesTheDefaultLayoutAndHeader)
{
    expect_info(pipeline_->pulsing_info(), {1, 1, 360, 720, 360, 720, 518400, 4});
    EXPECT_EQ(pipeline_->n_pixels() * 2, 518400u);
    // Effective pulses sit in the upper 16 bits and lines in the lower 16; the shift binds tighter
    // than the OR.
    EXPECT_EQ(pipeline_->dimensions(), 360u << 16 | 720u);
    EXPECT_EQ(pipeline_->stream_connection_type(), 1u);

    const char* lines[] = {"VERSION .7", "FIELDS x y z intensity", "SIZE 4 4 4 4", "TYPE I I I U", "COUNT 1 1 1 1",
                           "",           "HEIGHT 1",               "VIEWPOINT 0 0 0 1 0 0 0", "", "DATA binary"};
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(header_line(i), lines[i]) << "line " << i;
    }
    // The count lines stay all zero until a pulsing configuration arrives.
    const char* width = pipeline_->pcd_header() + 5 * 32;
    // Looks at all 32 bytes, because header_line() stops at the first zero and would miss
    // leftovers behind it.
    EXPECT_TRUE(std::all_of(width, width + 32, [](char c) { return c == 0; }));
}

TEST_F(PipelineTest, PulsingConfigAndDataFormatRecomputeTheLayout)
{
    fake::module().spi_register = 0xFC;
    ASSERT_EQ(pipeline_->apply_pulsing_config({0, 120, 4, 7, 0, 0}), LIREX_RC_SUCCESS);
    expect_info(pipeline_->pulsing_info(), {4, 7, 120, 720, 480, 180, 172800, 4});
    EXPECT_EQ(pipeline_->n_pixels(), 86400u);
    EXPECT_EQ(header_line(5), "WIDTH 86400");
    EXPECT_EQ(header_line(8), "POINTS 86400");
    EXPECT_EQ(pipeline_->geometry().pulses(), 480);
    EXPECT_EQ(pipeline_->geometry().lines(), 180);
    EXPECT_EQ(correction_->columns(), 15);
    EXPECT_EQ(fake::module().pokes, std::vector<uint8_t>{0xFE}) << "module interleave follows the factor";

    // Format 5 carries four values per pixel instead of two: 86,400 * 4 = 345,600 samples at 8
    // bytes a pixel. It also switches the geometry to the second reference table, and format 1
    // switches back.
    ASSERT_EQ(pipeline_->apply_data_format(5), LIREX_RC_SUCCESS);
    expect_info(pipeline_->pulsing_info(), {4, 7, 120, 720, 480, 180, 345600, 8});
    EXPECT_EQ(pipeline_->layout().n_channels, 4);
    EXPECT_EQ(pipeline_->layout().n_samples * 2, 691200u);
    EXPECT_EQ(pipeline_->geometry().reference(0, 0), pipeline_->geometry().second_reference(0));
    pipeline_->apply_data_format(1);
    EXPECT_EQ(pipeline_->geometry().reference(0, 0), pipeline_->geometry().first_reference(0));
}

TEST_F(PipelineTest, LayoutsBeyondTheTablesAreRefusedAndChangeNothing)
{
    // A layout other than the default comes first, so that a refusal which fell back to the
    // default would show up as a change.
    ASSERT_EQ(pipeline_->apply_pulsing_config({0, 100, 2, 3, 0, 0}), LIREX_RC_SUCCESS);
    const std::string width = header_line(5);
    const Lirex_TofPulsingConfig refused[] = {
        {0, 100, 0, 9, 0, 0},  // interleave 0: no row and phase
        {0, 100, 3, 9, 0, 0},  {0, 100, 8, 9, 0, 0},
        {0, 393, 1, 9, 0, 0},  // 282,960 pixels
        {0, 361, 4, 9, 0, 0},  // 1,444 effective pulses
    };
    const auto pokes = fake::module().pokes.size();
    for (const auto& config : refused) {
        EXPECT_EQ(pipeline_->apply_pulsing_config(config), LIREX_RC_INVALID_ARG)
            << config.pulsesPerLine << " x " << config.interleave;
        expect_info(pipeline_->pulsing_info(), {2, 3, 100, 720, 200, 360, 144000, 4});
        EXPECT_EQ(header_line(5), width);
    }
    EXPECT_EQ(fake::module().pokes.size(), pokes) << "a refused layout sends nothing";
    // The accepted neighbours of the refused sizes: 392 * 720 = 282,240 pixels, and 360 * 4 =
    // 1,440 effective pulses.
    EXPECT_EQ(pipeline_->apply_pulsing_config({0, 392, 1, 9, 0, 0}), LIREX_RC_SUCCESS);
    EXPECT_EQ(pipeline_->apply_pulsing_config({0, 360, 4, 9, 0, 0}), LIREX_RC_SUCCESS);
}

TEST_F(PipelineTest, InterleaveRegisterKeepsTheUpperSixBits)
{
    struct Case {
        uint8_t current, interleave;
        bool sw;
        uint8_t written;
    };
    // The low two bits are 0, 1 or 2 for interleave 1, 2 or 4, and 0 whenever software
    // interleaving is on. So 0x57 with factor 4 keeps 0x54 and gains 2, giving 0x56, while 0xFF
    // with software interleaving becomes 0xFC.
    const Case cases[] = {{0xFC, 4, false, 0xFE}, {0xFF, 4, true, 0xFC}, {0xA9, 2, false, 0xA9},
                          {0x03, 1, false, 0x00}, {0x57, 4, false, 0x56}};
    for (const auto& c : cases) {
        EXPECT_EQ(TofFramePipeline::interleave_register(c.current, c.interleave, c.sw), c.written);
    }

    ASSERT_EQ(pipeline_->apply_pulsing_config({0, 120, 4, 1, 0, 0}), LIREX_RC_SUCCESS);
    fake::module().spi_register = 0xB5;
    EXPECT_EQ(pipeline_->set_sw_interleave(true), LIREX_RC_SUCCESS);
    EXPECT_EQ(fake::module().spi_register, 0xB4);
    EXPECT_TRUE(pipeline_->sw_interleave());

    fake::module().poke_result = 0x21;  // a module status byte
    EXPECT_EQ(pipeline_->set_sw_interleave(false), 0x21);
    EXPECT_TRUE(pipeline_->sw_interleave()) << "a failed write keeps the setting";
    fake::module().poke_result = LIREX_RC_SUCCESS;
    // The register is read before it is written, since its upper bits must be kept. A failed read
    // therefore ends the call with no write, and 0xB4 stays in place.
    fake::module().peek_result = LIREX_RC_TIMEOUT;
    EXPECT_EQ(pipeline_->set_sw_interleave(false), LIREX_RC_TIMEOUT);
    EXPECT_EQ(fake::module().spi_register, 0xB4);
}

TEST_F(PipelineTest, DataFormatFiveIsRefusedOnlyOnConnectionTypeZero)
{
    EXPECT_EQ(pipeline_->check_data_format(5), LIREX_RC_SUCCESS) << "type 1 before a connect";
    fake::stream().connection_type = 0;
    ASSERT_EQ(connect_quietly(), LIREX_RC_SUCCESS);
    EXPECT_EQ(pipeline_->check_data_format(5), LIREX_RC_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(pipeline_->check_data_format(4), LIREX_RC_SUCCESS);
    // The connection type is still 0 here. With 95 pulses a line instead of 360, format 5 passes,
    // so the refusal depends on the layout as well.
    pipeline_->apply_pulsing_config({0, 95, 1, 1, 0, 0});
    EXPECT_EQ(pipeline_->check_data_format(5), LIREX_RC_SUCCESS);
}

TEST_F(PipelineTest, ApplyDataFormatSetsTheStreamFrameSizeWhenConnected)
{
    ASSERT_EQ(connect_quietly(), LIREX_RC_SUCCESS);
    ASSERT_EQ(pipeline_->apply_data_format(5), LIREX_RC_SUCCESS);
    // 360 * 720 pixels at 8 bytes each.
    EXPECT_EQ(fake::stream().frame_size, 2073600);
    fake::stream().set_frame_size_result = TOFLIB_ERROR;
    EXPECT_EQ(pipeline_->apply_data_format(1), LIREX_RC_INVALID_ARG);
}

// --- reading from the module -------------------------------------------------

std::vector<uint8_t> calibration_with_values(uint32_t count, uint8_t version = 2)
{
    // The values start at byte 44, behind the header. The eight words fill the first 32 bytes and
    // the rest of the header stays zero; the last word is the size of the values in bytes, so 100
    // values give 400 there and a blob of 444 bytes.
    std::vector<uint8_t> blob(44 + 4 * size_t{count}, 0);
    const uint32_t words[] = {0xFED1D708, version, 1, 0, 0, 0, 5, 4 * count};
    std::memcpy(blob.data(), words, sizeof words);
    for (uint32_t i = 0; i < count; ++i) {
        const float v = static_cast<float>(i);
        std::memcpy(&blob[44 + 4 * i], &v, 4);
    }
    return blob;
}

TEST_F(PipelineTest, CalibrationReadOverTheModulesChannel)
{
    fake::module().calibration = calibration_with_values(100);
    ASSERT_EQ(read_calibration(*pipeline_), LIREX_RC_SUCCESS);
    EXPECT_EQ(correction_->correction_count(), 100u);

    // A size beyond the bytes the buffer holds is bounded to it.
    fake::module().calibration_size_reported = 1'000'000;
    EXPECT_EQ(read_calibration(*pipeline_), LIREX_RC_SUCCESS);
    EXPECT_EQ(correction_->correction_count(), 100u);

    // The 100 values loaded above must be gone after the rejected header, although the read itself
    // reports success.
    fake::module().calibration = calibration_with_values(100, 3);
    fake::module().calibration_size_reported = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_calibration(*pipeline_), LIREX_RC_SUCCESS) << "a rejected header still reads";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("header->version = 3"), std::string::npos);
    EXPECT_EQ(correction_->correction_count(), 0u);

    fake::module().calibration_result = LIREX_RC_TIMEOUT;
    EXPECT_EQ(read_calibration(*pipeline_), LIREX_RC_TIMEOUT);
}

TEST_F(PipelineTest, StartupInfoAppliesPulsingThenFormat)
{
    fake::module().pulsing = {0, 120, 4, 9, 0, 0};
    fake::module().data_format = 2;
    ASSERT_EQ(read_startup_info(*pipeline_), LIREX_RC_SUCCESS);
    expect_info(pipeline_->pulsing_info(), {4, 9, 120, 720, 480, 180, 172800, 4});
    EXPECT_EQ(pipeline_->data_format(), 2u);
    EXPECT_EQ(fake::module().pokes.size(), 1u) << "the interleave register follows";

    struct Case {
        const char* name;
        void (*setup)();
        LIREX_RC result;
    };
    const Case cases[] = {
        {"pulsing read fails", [] { fake::module().pulsing_result = LIREX_RC_TIMEOUT; }, LIREX_RC_TIMEOUT},
        {"format read fails", [] { fake::module().format_result = 0x11; }, 0x11},
    };
    for (const auto& c : cases) {
        // Only the fakes are reset. The pipeline keeps format 2 from the read above, so the
        // module's format 0 would be noticed if a failed read still applied it.
        fake::reset();
        fake::module().pulsing = {0, 180, 2, 1, 0, 0};
        fake::module().data_format = 0;
        c.setup();
        EXPECT_EQ(read_startup_info(*pipeline_), c.result) << c.name;
        EXPECT_EQ(pipeline_->data_format(), 2u) << c.name << ": the format is not applied";
    }
}

// Another host left the module in a layout the pipeline refuses: the data
// format is still taken over, the caller learns of the refusal, and no
// frame is converted in a layout the module does not use.
TEST_F(PipelineTest, ARefusedModuleLayoutStillTakesTheDataFormatAndStopsConversions)
{
    fake::module().pulsing = {0, 120, 3, 1, 0, 0};
    fake::module().data_format = 5;
    EXPECT_EQ(read_startup_info(*pipeline_), LIREX_RC_INVALID_ARG);
    // The refused factor 3 leaves the default layout, while format 5 is taken over: 360 * 720 * 4
    // = 1,036,800 samples.
    expect_info(pipeline_->pulsing_info(), {1, 1, 360, 720, 360, 720, 1036800, 8});
    EXPECT_EQ(pipeline_->data_format(), 5u);
    EXPECT_NE(pipeline_->geometry().reference(0, 0), 0.0f) << "a reference table for the kept layout";
    EXPECT_EQ(pipeline_->geometry().reference(0, 0), pipeline_->geometry().second_reference(0));

    ASSERT_EQ(connect_quietly(), LIREX_RC_SUCCESS);
    fake::stream().frame_size = 2'073'600;
    fake::stream().frames.push_back(std::vector<uint8_t>(2'073'600, 1));
    std::vector<uint32_t> planes(1'036'800);
    int32_t acquired = -1;
    EXPECT_EQ(pipeline_->acquire_planes(1, false, planes.data(), &acquired), LIREX_RC_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(acquired, -1);
    EXPECT_EQ(fake::stream().frames_taken, 0) << "nothing taken";

    // Once a layout is applied the frames convert again.
    ASSERT_EQ(pipeline_->apply_pulsing_config({0, 120, 4, 1, 0, 0}), LIREX_RC_SUCCESS);
    // No new frame is pushed: the refused call left the queued one in place, and this call takes
    // it.
    EXPECT_EQ(pipeline_->acquire_planes(1, false, planes.data(), &acquired), LIREX_RC_SUCCESS);
    EXPECT_EQ(acquired, 1);
}

}  // namespace
}  // namespace krel::toflib
