#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "api/connections.h"
#include "base/sync_object.h"
#include "module/registry.h"
#include "fakes.h"
#include "lirex/lirex.h"
#include "tof/TofDepthCorrection.h"
#include "tof/TofFramePipeline.h"
#include "tof/TofGeometry.h"
#include "api/pipeline_hooks.h"

namespace krel::toflib {
namespace {

struct ExportCase {
    const char* name;
    std::function<LIREX_RC()> call;
    LIREX_RC result;
};

// Runs the calls in list order. EXPECT lets the rest run after a mismatch, and the name tells
// which entry failed, since every entry shares this one source line.
void expect_results(const std::vector<ExportCase>& cases)
{
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.result) << c.name;
    }
}

int g_handle;
// Just a non-null address for exports that need a handle but do not talk to the device through it.
// Where a call must reach the module's register, the tests pass &fake::module() instead.
void* const kHandle = &g_handle;

TEST(TofExportsWithoutPipeline, ArgumentTestsComeFirstThenTheMissingPipeline)
{
    ASSERT_EQ(LibraryContext(), nullptr);
    Lirex_PulsingInfo info;
    int32_t size = 0, count = 0, acquired = 0;
    uint32_t word = 0, ucount = 0;
    uint8_t formats_count = 0;
    Lirex_StreamingFormatInfo formats[16];
    std::vector<float> slices(8 * TofDepthCorrection::kSliceCells);
    const float* t = slices.data();
    float values[16];
    uint32_t planes[4];
    uint16_t first[2], second[2];
    unsigned char cloud[400];
    expect_results({
        {"GetStartupInfoFromUnit", [] { return Lirex_GetStartupInfoFromUnit(); }, -5},
        {"UpdateLineReverseSetting", [] { return Lirex_UpdateLineReverseSetting(1); }, -5},
        {"SetSwInterleaving", [] { return Lirex_SetSwInterleaving(kHandle, 1); }, -5},
        {"GetPulsingInfo null", [] { return Lirex_GetPulsingInfo(nullptr); }, -6},
        {"GetPulsingInfo", [&] { return Lirex_GetPulsingInfo(&info); }, -5},
        {"GetTofFrameSize null handle", [&] { return Lirex_GetTofFrameSize(nullptr, &size); }, -6},
        {"GetTofFrameSize", [&] { return Lirex_GetTofFrameSize(kHandle, &size); }, -5},
        {"TofGetFrameSize null", [] { return Lirex_TofGetFrameSize(nullptr); }, -6},
        {"TofGetFrameSize", [&] { return Lirex_TofGetFrameSize(&size); }, -5},
        {"SelectFilter 0", [] { return Lirex_SelectFilter(0); }, -2},
        {"SelectFilter 2", [] { return Lirex_SelectFilter(2); }, -2},
        {"SelectFilter 3", [] { return Lirex_SelectFilter(3); }, -2},
        {"SelectFilter 4", [] { return Lirex_SelectFilter(4); }, -6},

        {"ConfigureDepthCorrectionTable null", [&] { return Lirex_ConfigureDepthCorrectionTable(t, t, nullptr, t, 1); }, -6},
        {"ConfigureDepthCorrectionTable -1", [&] { return Lirex_ConfigureDepthCorrectionTable(t, t, t, t, -1); }, -6},
        {"ConfigureDepthCorrectionTable 70561", [&] { return Lirex_ConfigureDepthCorrectionTable(t, t, t, t, 70561); }, -6},
        {"ConfigureDepthCorrectionTable", [&] { return Lirex_ConfigureDepthCorrectionTable(t, t, t, t, 70560); }, -5},
        {"SetDepthCorrectionEnable", [] { return Lirex_SetDepthCorrectionEnable(1); }, -5},
        {"SetDepthCorrectionVersion", [] { return Lirex_SetDepthCorrectionVersion(0); }, -5},
        {"GetDepthCorrections null", [&] { return Lirex_GetDepthCorrections(nullptr, &ucount); }, -6},
        {"GetDepthCorrections", [&] { return Lirex_GetDepthCorrections(values, &ucount); }, -5},

        {"EnableFrameCapture", [] { return Lirex_EnableFrameCapture(); }, -5},
        {"ConfigStreaming", [] { return Lirex_ConfigStreaming(1); }, -5},
        {"TofStartStreaming 30", [] { return Lirex_TofStartStreaming(30); }, -6},
        {"TofStartStreaming 20", [] { return Lirex_TofStartStreaming(20); }, -5},
        {"TofStopStreaming", [] { return Lirex_TofStopStreaming(); }, -5},
        {"UVC_SetStreamingFormat", [] { return Lirex_UVC_SetStreamingFormat(0); }, -5},
        {"UVC_GetStreamingFormats null", [&] { return Lirex_UVC_GetStreamingFormats(nullptr, formats); }, -6},
        {"UVC_GetStreamingFormats", [&] { return Lirex_UVC_GetStreamingFormats(&formats_count, formats); }, -5},
        {"GetStreamingConnectionType null", [] { return Lirex_GetStreamingConnectionType(nullptr); }, -5},
        {"GetStreamingConnectionType", [&] { return Lirex_GetStreamingConnectionType(&word); }, -5},

        {"GetTofFrameCount null", [] { return Lirex_GetTofFrameCount(kHandle, nullptr); }, -5},
        {"GetTofFrameDimensions null", [] { return Lirex_GetTofFrameDimensions(kHandle, nullptr); }, -6},
        {"GetTofFrameDimensions", [&] { return Lirex_GetTofFrameDimensions(kHandle, &word); }, -5},
        {"AcquireTofFrames -1", [&] { return Lirex_AcquireTofFrames(kHandle, -1, planes, &acquired); }, -6},
        {"AcquireTofFrames null handle", [&] { return Lirex_AcquireTofFrames(nullptr, 1, planes, &acquired); }, -6},
        {"AcquireTofFrames", [&] { return Lirex_AcquireTofFrames(kHandle, 1, planes, &acquired); }, -5},
        {"AcquireTofFrameNoInterleave -1", [&] { return Lirex_AcquireTofFrameNoInterleave(-1, planes, &acquired); }, -6},
        {"AcquireTofFrameNoInterleave", [&] { return Lirex_AcquireTofFrameNoInterleave(1, planes, &acquired); }, -5},
        {"AcquireTofFrameRaw -1", [&] { return Lirex_AcquireTofFrameRaw(-1, planes, &acquired); }, -6},
        {"AcquireTofFrameRaw null", [&] { return Lirex_AcquireTofFrameRaw(1, planes, nullptr); }, -6},
        {"AcquireTofFrameRaw", [&] { return Lirex_AcquireTofFrameRaw(1, planes, &acquired); }, -5},
        {"TofGetFrame null", [&] { return Lirex_TofGetFrame(first, nullptr); }, -6},
        {"TofGetFrame", [&] { return Lirex_TofGetFrame(first, second); }, -5},
        {"AcquireTofFramePcd null", [] { return Lirex_AcquireTofFramePcd(nullptr); }, -6},
        {"AcquireTofFramePcd", [&] { return Lirex_AcquireTofFramePcd(cloud); }, -5},
        {"SetAcquisitionDepthCorrection", [] { return Lirex_SetAcquisitionDepthCorrection(1); }, -5},
    });
    EXPECT_EQ(count, 0);

    const Lirex_TofPulsingConfig config{0, 120, 4, 1, 0, 0};
    int sent = 0;
    const auto command = [&](LIREX_RC rc) {
        return [&sent, rc] {
            ++sent;
            return rc;
        };
    };
    EXPECT_EQ(pipeline_set_pulsing_config("test", kHandle, config, command(0x12)), 0x12)
        << "a command's own result first";
    EXPECT_EQ(pipeline_set_pulsing_config("test", kHandle, config, command(0)), -5);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(pipeline_set_data_format("test", kHandle, 5, command(0)), -5);
    EXPECT_EQ(sent, 2) << "a data format is not sent without a pipeline";
}

// A library context of the test's own, holding a pipeline on the fakes.
class TofExports : public testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        correction_ = std::make_shared<TofDepthCorrection>();
        pipeline_ = std::make_shared<TofFramePipeline>(correction_, fake::control_link(), fake::channel(), fake::stream_library());
        ASSERT_TRUE(LibraryPipeline().set(pipeline_));
        // A connection of the default module, whose pipeline is the fakes'.
        context_.connections.push_back(std::make_unique<ConnectionRecord>());
        connection_ = context_.connections.back().get();
        ASSERT_EQ(KrCreateSyncObject(), 0);  // the registry's lock
        g_libraryContext.store(&context_);
    }
    void TearDown() override
    {
        g_libraryContext.store(nullptr);
        KrDestroySyncObj();
        LibraryPipeline().take();
        pipeline_.reset();
    }

    CLibraryContext context_;
    void* connection_ = nullptr;
    // Shared with the pipeline, so tests can check here what an export changed there.
    std::shared_ptr<TofDepthCorrection> correction_;
    std::shared_ptr<TofFramePipeline> pipeline_;
};

TEST_F(TofExports, WithoutAStreamTheStreamExportsReportNotConnected)
{
    int32_t count = -1, acquired = -1;
    uint32_t word = 0;
    uint8_t formats_count = 0;
    Lirex_StreamingFormatInfo formats[16];
    // Sized for the default layout of 360 pulses by 720 lines: 259200 pixels with two values each
    // make 518400 samples, and the point cloud takes 320 + 16 * 259200 = 4147520 bytes.
    std::vector<uint32_t> planes(518400);
    std::vector<uint16_t> first(259200), second(259200);
    std::vector<unsigned char> cloud(4'147'520);
    // The same missing stream gives different codes: 3 from most of these exports, but -1 from
    // stopping, 10 from AcquireTofFrameNoInterleave and -10 from TofGetFrame. The connection type
    // still succeeds and reports 1.
    expect_results({
        {"ConfigStreaming", [] { return Lirex_ConfigStreaming(1); }, 3},
        {"UVC_SetStreamingFormat", [] { return Lirex_UVC_SetStreamingFormat(0); }, 3},
        {"UVC_GetStreamingFormats", [&] { return Lirex_UVC_GetStreamingFormats(&formats_count, formats); }, 3},
        {"TofStopStreaming", [] { return Lirex_TofStopStreaming(); }, -1},
        {"GetTofFrameCount", [&] { return Lirex_GetTofFrameCount(nullptr, &count); }, 3},
        {"AcquireTofFrames", [&] { return Lirex_AcquireTofFrames(kHandle, 1, planes.data(), &acquired); }, 3},
        {"AcquireTofFrameNoInterleave", [&] { return Lirex_AcquireTofFrameNoInterleave(1, planes.data(), &acquired); }, 10},
        {"AcquireTofFrameRaw", [&] { return Lirex_AcquireTofFrameRaw(1, planes.data(), &acquired); }, 3},
        {"TofGetFrame", [&] { return Lirex_TofGetFrame(first.data(), second.data()); }, -10},
        {"AcquireTofFramePcd", [&] { return Lirex_AcquireTofFramePcd(cloud.data()); }, 3},
        {"GetStreamingConnectionType", [&] { return Lirex_GetStreamingConnectionType(&word); }, 0},
    });
    EXPECT_EQ(count, 0) << "the count is cleared before the connection is tested";
    EXPECT_EQ(acquired, -1);
    EXPECT_EQ(word, 1u);
    // The data format is tested before the connection: with these formats the result is 12, not
    // the 3 seen above, although there is still no stream.
    for (uint32_t format : {3u, 4u, 5u}) {
        pipeline_->apply_data_format(format);
        EXPECT_EQ(Lirex_AcquireTofFramePcd(cloud.data()), 12) << format;
    }
}

TEST_F(TofExports, LayoutAndSettingsThroughTheExports)
{
    Lirex_PulsingInfo info{};
    ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
    EXPECT_EQ(info.samples, 518400u);
    int32_t size = 0;
    ASSERT_EQ(Lirex_TofGetFrameSize(&size), 0);
    EXPECT_EQ(size, 518400);
    ASSERT_EQ(Lirex_GetTofFrameSize(kHandle, &size), 0);
    EXPECT_EQ(size, 518400);
    uint32_t dimensions = 0;
    ASSERT_EQ(Lirex_GetTofFrameDimensions(kHandle, &dimensions), 0);
    EXPECT_EQ(dimensions, 360u << 16 | 720u);

    // The hooks of the device commands reach the pipeline.
    const auto accepted = [] { return LIREX_RC_SUCCESS; };
    ASSERT_EQ(pipeline_set_pulsing_config("test", &fake::module(), {0, 120, 4, 1, 0, 0}, accepted), 0);
    ASSERT_EQ(Lirex_GetTofFrameDimensions(kHandle, &dimensions), 0);
    EXPECT_EQ(dimensions, 480u << 16 | 180u);
    // A layout the pipeline cannot take is not sent: the module keeps the
    // one the pipeline holds.
    int sent = 0;
    const auto counted = [&] {
        ++sent;
        return LIREX_RC_SUCCESS;
    };
    for (const Lirex_TofPulsingConfig refused : {Lirex_TofPulsingConfig{0, 120, 3, 1, 0, 0},
                                                 Lirex_TofPulsingConfig{0, 393, 1, 1, 0, 0}}) {
        EXPECT_EQ(pipeline_set_pulsing_config("test", &fake::module(), refused, counted), LIREX_RC_INVALID_ARG);
    }
    EXPECT_EQ(sent, 0);
    ASSERT_EQ(Lirex_GetTofFrameDimensions(kHandle, &dimensions), 0);
    EXPECT_EQ(dimensions, 480u << 16 | 180u);
    EXPECT_EQ(pipeline_set_data_format("test", kHandle, 5, [] { return LIREX_RC_NACK; }), LIREX_RC_NACK);
    EXPECT_EQ(pipeline_->data_format(), 1u) << "a refused command changes nothing";
    EXPECT_EQ(pipeline_set_data_format("test", kHandle, 5, accepted), 0);
    EXPECT_EQ(pipeline_->data_format(), 5u);

    fake::module().spi_register = 0xFF;
    EXPECT_EQ(Lirex_SetSwInterleaving(connection_, 0), 0);
    EXPECT_EQ(fake::module().spi_register, 0xFE);
    EXPECT_EQ(Lirex_SetSwInterleaving(connection_, 1), 0);
    EXPECT_EQ(fake::module().spi_register, 0xFC);

    EXPECT_EQ(Lirex_SetDepthCorrectionEnable(0), 0);
    EXPECT_FALSE(correction_->enabled());
    EXPECT_FALSE(pipeline_->geometry().clamp());
    EXPECT_EQ(Lirex_SetDepthCorrectionVersion(-3), 0);
    EXPECT_EQ(correction_->version(), -3);

    float values[4096];
    uint32_t count = 99;
    EXPECT_EQ(Lirex_GetDepthCorrections(values, &count), 0);
    EXPECT_EQ(count, 0u);
    std::vector<float> slices(8 * TofDepthCorrection::kSliceCells, 1.0f);
    EXPECT_EQ(Lirex_ConfigureDepthCorrectionTable(slices.data(), slices.data(), slices.data(), slices.data(), 0), 0);

    EXPECT_EQ(Lirex_UpdateLineReverseSetting(1), 0);
    EXPECT_EQ(Lirex_SetAcquisitionDepthCorrection(1), 0);
}

TEST_F(TofExports, StreamControlThroughTheExports)
{
    fake::stream().formats = {{960, 720, 16, 1000}, {1440, 720, 16, 2000}};
    testing::internal::CaptureStdout();
    ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
    EXPECT_EQ(Lirex_EnableFrameCapture(), 0) << "kept";
    ASSERT_EQ(Lirex_UVC_SetStreamingFormat(0x100), 0) << "low 8 bits: index 0";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake::stream().creates, 1);
    uint32_t type = 0;
    ASSERT_EQ(Lirex_GetStreamingConnectionType(&type), 0);
    EXPECT_EQ(type, 2u);
    uint8_t count = 0;
    Lirex_StreamingFormatInfo formats[16];
    ASSERT_EQ(Lirex_UVC_GetStreamingFormats(&count, formats), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(formats[1].pulses, 720u);
    EXPECT_EQ(Lirex_UVC_SetStreamingFormat(2), -6);
    EXPECT_EQ(Lirex_ConfigStreaming(1), 0);
    EXPECT_EQ(Lirex_TofStopStreaming(), 0);
    int32_t waiting = -1;
    fake::stream().queue_size = 2;
    EXPECT_EQ(Lirex_GetTofFrameCount(nullptr, &waiting), 0);
    EXPECT_EQ(waiting, 2);

    // Software interleaving decides the plane layout of AcquireTofFrames.
    const Lirex_PulsingInfo info = [] {
        Lirex_PulsingInfo i{};
        Lirex_GetPulsingInfo(&i);
        return i;
    }();
    ASSERT_EQ(info.interleave, 4u);
    std::vector<uint16_t> raw(info.samples, 0);
    raw[(1 * 120) * 2] = 5;  // raw line 1, pulse 0
    fake::stream().frame_size = static_cast<int64_t>(raw.size() * 2);
    fake::stream().frames.push_back(fake::frame_bytes(raw));
    fake::stream().frames.push_back(fake::frame_bytes(raw));
    std::vector<uint32_t> planes(info.samples);
    int32_t acquired = 0;
    ASSERT_EQ(Lirex_AcquireTofFrames(kHandle, 1, planes.data(), &acquired), 0);
    EXPECT_EQ(planes[120], 5u) << "raw order";
    ASSERT_EQ(Lirex_SetSwInterleaving(connection_, 1), 0);
    ASSERT_EQ(Lirex_AcquireTofFrames(kHandle, 1, planes.data(), &acquired), 0);
    EXPECT_EQ(planes[1], 5u) << "interleaved";
}

}  // namespace
}  // namespace krel::toflib
