// The frame pipeline against the virtual module: calibration and settings
// read over the USB face at library open, frames from the video bridge.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "support/blocked_thread.h"
#include "support/reply_drain.h"

namespace {

// The z of the box in the virtual module's scene (the wall is at 0).
constexpr int32_t kBoxZ = 60;

std::vector<uint8_t> calibration_blob(uint32_t values)
{
    std::vector<uint8_t> blob(44 + 4 * size_t{values}, 0);
    const uint32_t words[] = {0xFED1D708, 2, 1, 0, 0, 0, 5, 4 * values};
    std::memcpy(blob.data(), words, sizeof words);
    for (uint32_t i = 0; i < values; ++i) {
        const float v = 0.5f * static_cast<float>(i);
        std::memcpy(&blob[44 + 4 * i], &v, 4);
    }
    return blob;
}

class PipelineOnVirtualModule : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        const auto blob = calibration_blob(100);
        ASSERT_EQ(LirexSim_SetCalibration(blob.data(), blob.size()), 0);
        const Lirex_TofPulsingConfig pulsing{0, 120, 4, 1, 0, 0};
        ASSERT_EQ(LirexSim_SetTofPulsingConfig(&pulsing), 0);
        ASSERT_EQ(LirexSim_SetTofDataFormat(1), 0);
        ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
    }
    void TearDown() override
    {
        if (library_ != nullptr) {
            Lirex_CloseLibrary(library_);
        }
        LirexSim_PushFrame(nullptr, 0);
        LirexSim_Uninstall();
    }

    // The application's own USB connection to the module, or null when the
    // virtual module's USB face cannot be reached.
    void* open_usb()
    {
        void* connection = nullptr;
        const Lirex_USBInfo info{4, "app"};
        return Lirex_OpenConnectionUsb(library_, info, &connection) == 0 ? connection : nullptr;
    }

    lirex::limits::test::ScopedShortLimits limits_;
    lirex::test::ScopedReplyDrain drain_{0};
    void* library_ = nullptr;
};

TEST_F(PipelineOnVirtualModule, OpenReadsCalibrationAndLayoutFromTheModule)
{
    void* probe = open_usb();
    if (probe == nullptr) {
        GTEST_SKIP() << "the virtual module's USB face cannot be reached yet";
    }
    Lirex_CloseConnection(probe);
    float values[4096];
    uint32_t count = 0;
    ASSERT_EQ(Lirex_GetDepthCorrections(values, &count), 0);
    ASSERT_EQ(count, 100u);
    EXPECT_EQ(values[99], 49.5f);

    Lirex_PulsingInfo info{};
    ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
    EXPECT_EQ(info.interleave, 4u);
    EXPECT_EQ(info.pulses, 120u);
    EXPECT_EQ(info.pulsesEffective, 480u);
    EXPECT_EQ(info.linesEffective, 180u);
    EXPECT_EQ(info.samples, 172800u);

    EXPECT_EQ(Lirex_Frame_Open(), LIREX_RC_ALREADY_OPEN) << "the pipeline in place stays";
    ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
    EXPECT_EQ(info.pulses, 120u);

    // With the application's USB link open the reads go over it.
    void* usb = open_usb();
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(Lirex_GetStartupInfoFromUnit(), LIREX_RC_SUCCESS);
    uint32_t state = 9;
    EXPECT_EQ(Lirex_GetSensingState(usb, &state, 0), LIREX_RC_SUCCESS) << "the application's link stays open";
    EXPECT_EQ(Lirex_CloseConnection(usb), 0);

    EXPECT_EQ(Lirex_Frame_Close(), 0);
    EXPECT_EQ(Lirex_Frame_Close(), LIREX_RC_NO_TOF_PIPELINE);
    EXPECT_EQ(Lirex_GetDepthCorrections(values, &count), LIREX_RC_NO_TOF_PIPELINE);
    EXPECT_EQ(Lirex_SetDepthCorrectionVersion(0), LIREX_RC_NO_TOF_PIPELINE);
}

TEST_F(PipelineOnVirtualModule, DeviceCommandsReachThePipeline)
{
    void* usb = open_usb();
    if (usb == nullptr) {
        GTEST_SKIP() << "the virtual module's USB face cannot be reached yet";
    }
    // The module's interleave register: two low bits follow the factor.
    uint8_t reg[7] = {0xF0};
    ASSERT_EQ(Lirex_SpiPoke(usb, 4, 27, 1, reg), 0);
    ASSERT_EQ(Lirex_SetSwInterleaving(usb, 0), 0);
    ASSERT_EQ(Lirex_SpiPeek(usb, 4, 27, 1, reg), 0);
    EXPECT_EQ(reg[0], 0xF2) << "factor 4: code 10, upper bits kept";
    ASSERT_EQ(Lirex_SetSwInterleaving(usb, 1), 0);
    ASSERT_EQ(Lirex_SpiPeek(usb, 4, 27, 1, reg), 0);
    EXPECT_EQ(reg[0], 0xF0) << "host interleaving: code 00";

    const Lirex_TofPulsingConfig pulsing{0, 100, 2, 5, 0, 0};
    ASSERT_EQ(Lirex_SetTofPulsingConfig(usb, &pulsing, 0), 0);
    Lirex_PulsingInfo info{};
    ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
    EXPECT_EQ(info.interleave, 2u);
    EXPECT_EQ(info.pulsingParam, 5u);
    EXPECT_EQ(info.pulsesEffective, 200u);
    EXPECT_EQ(info.linesEffective, 360u);

    // Interleave 3 has no row and phase rule: refused before it is sent,
    // and the module keeps its setting.
    const Lirex_TofPulsingConfig three{0, 120, 3, 5, 0, 0};
    EXPECT_EQ(Lirex_SetTofPulsingConfig(usb, &three, 0), LIREX_RC_INVALID_ARG);
    Lirex_TofPulsingConfig held{};
    ASSERT_EQ(Lirex_GetTofPulsingConfig(usb, &held, 0), 0);
    EXPECT_EQ(held.interleave, 2u);
    EXPECT_EQ(held.pulsesPerLine, 100);
    ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
    EXPECT_EQ(info.interleave, 2u);

    ASSERT_EQ(Lirex_SetTofDataFormat(usb, 5, 0), 0);
    ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
    EXPECT_EQ(info.bytesPerPixel, 8u);
    EXPECT_EQ(info.samples, 288000u);
    std::vector<unsigned char> cloud(320 + 16 * 72000);
    EXPECT_EQ(Lirex_AcquireTofFramePcd(cloud.data()), LIREX_RC_PCD_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(Lirex_CloseConnection(usb), 0);
}

// Another host left the module with interleave 3, which the pipeline
// cannot take: the data format is still read and applied, the startup
// result says the layout was refused, and frames are not converted.
TEST_F(PipelineOnVirtualModule, ARefusedModuleLayoutStillReadsTheDataFormat)
{
    ASSERT_EQ(Lirex_CloseLibrary(library_), 0);
    library_ = nullptr;
    const Lirex_TofPulsingConfig three{0, 120, 3, 1, 0, 0};
    ASSERT_EQ(LirexSim_SetTofPulsingConfig(&three), 0);
    ASSERT_EQ(LirexSim_SetTofDataFormat(5), 0);
    ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
    EXPECT_EQ(Lirex_GetStartupInfoFromUnit(), LIREX_RC_INVALID_ARG);
    Lirex_PulsingInfo info{};
    ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
    EXPECT_EQ(info.interleave, 1u) << "the layout in place stays";
    EXPECT_EQ(info.bytesPerPixel, 8u) << "data format 5 applied";

    ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
    ASSERT_EQ(Lirex_ConfigStreaming(1), 0);
    std::vector<uint32_t> planes(info.samples);
    int32_t acquired = -1;
    EXPECT_EQ(Lirex_AcquireTofFrameNoInterleave(1, planes.data(), &acquired), LIREX_RC_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(acquired, -1);
}

TEST_F(PipelineOnVirtualModule, FramesFromTheVideoBridge)
{
    // One frame of 120 pulses x 720 lines x 2 values, each value its index.
    std::vector<uint16_t> frame(172800);
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint16_t>(i * 7);
    }
    ASSERT_EQ(LirexSim_PushFrame(frame.data(), frame.size() * 2), 0);

    uint32_t type = 0;
    ASSERT_EQ(Lirex_GetStreamingConnectionType(&type), 0);
    EXPECT_EQ(type, 1u);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Lirex_TofStartStreaming(20), 0);
    const std::string line = testing::internal::GetCapturedStdout();
    EXPECT_NE(line.find("n_pulses_effective_:"), std::string::npos) << "the connect's layout line";
    Lirex_PulsingInfo info{};
    ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
    EXPECT_EQ(info.pulsesEffective, 480u);
    EXPECT_EQ(info.linesEffective, 180u);
    ASSERT_EQ(Lirex_GetStreamingConnectionType(&type), 0);
    EXPECT_EQ(type, 2u);

    uint8_t count = 0;
    Lirex_StreamingFormatInfo formats[16];
    ASSERT_EQ(Lirex_UVC_GetStreamingFormats(&count, formats), 0);
    ASSERT_GE(count, 1);
    EXPECT_EQ(formats[0].pulses, 480u);

    std::vector<uint32_t> planes(172800);
    int32_t acquired = 0;
    ASSERT_EQ(Lirex_AcquireTofFrameNoInterleave(1, planes.data(), &acquired), 0);
    EXPECT_EQ(acquired, 1);
    EXPECT_EQ(planes[0], frame[0]);
    EXPECT_EQ(planes[1], frame[2]);
    EXPECT_EQ(planes[86400 + 5], frame[11]);

    // The header's count lines follow the preset's layout.
    std::vector<unsigned char> cloud(320 + 16 * 86400 + 1, 0xEE);
    ASSERT_EQ(Lirex_AcquireTofFramePcd(cloud.data()), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(&cloud[3 * 32]), "TYPE I I I U");
    EXPECT_STREQ(reinterpret_cast<const char*>(&cloud[5 * 32]), "WIDTH 86400");
    EXPECT_EQ(cloud.back(), 0xEE);
    int32_t intensity = 0;
    std::memcpy(&intensity, &cloud[320 + 12], 4);
    EXPECT_EQ(intensity, static_cast<int32_t>((static_cast<float>(frame[1]) * 0.0016666667f) * 1000.0f));

    std::vector<uint16_t> first(86400), second(86400);
    ASSERT_EQ(Lirex_TofGetFrame(first.data(), second.data()), 0);
    EXPECT_EQ(second[3], frame[7]);

    EXPECT_EQ(Lirex_TofStopStreaming(), 0);
    EXPECT_EQ(Lirex_Frame_Close(), 0) << "disconnects and destroys the stream";
}

// Once the stream is stopped no frame comes: each acquisition says so
// with a time-out and leaves the caller's buffers as they were, rather than
// converting the last frame again.
TEST_F(PipelineOnVirtualModule, WithoutANewFrameAcquisitionsTimeOutAndTouchNothing)
{
    std::vector<uint16_t> frame(172800, 3);
    ASSERT_EQ(LirexSim_PushFrame(frame.data(), frame.size() * 2), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Lirex_TofStartStreaming(20), 0);
    testing::internal::GetCapturedStdout();
    std::vector<uint32_t> raw(172800, 0xEEEEEEEE);
    int32_t acquired = 0;
    ASSERT_EQ(Lirex_AcquireTofFrameRaw(1, raw.data(), &acquired), 0);
    ASSERT_EQ(Lirex_ConfigStreaming(0), 0);
    // A frame that was already on its way when the stream stopped.
    Lirex_AcquireTofFrameRaw(1, raw.data(), &acquired);

    std::fill(raw.begin(), raw.end(), 0xEEEEEEEE);
    acquired = 7;
    EXPECT_EQ(Lirex_AcquireTofFrameRaw(1, raw.data(), &acquired), LIREX_RC_TIMEOUT);
    EXPECT_EQ(acquired, 7);
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](uint32_t v) { return v == 0xEEEEEEEE; }));

    std::vector<uint16_t> first(86400, 0xEEEE), second(86400, 0xEEEE);
    EXPECT_EQ(Lirex_TofGetFrame(first.data(), second.data()), LIREX_RC_TIMEOUT);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](uint16_t v) { return v == 0xEEEE; }));
    EXPECT_TRUE(std::all_of(second.begin(), second.end(), [](uint16_t v) { return v == 0xEEEE; }));

    std::vector<unsigned char> cloud(320 + 16 * 86400, 0xEE);
    EXPECT_EQ(Lirex_AcquireTofFramePcd(cloud.data()), LIREX_RC_TIMEOUT);
    EXPECT_TRUE(std::all_of(cloud.begin(), cloud.end(), [](unsigned char v) { return v == 0xEE; }));

    // Streaming again, frames come again.
    ASSERT_EQ(Lirex_ConfigStreaming(1), 0);
    EXPECT_EQ(Lirex_AcquireTofFrameRaw(1, raw.data(), &acquired), 0);
    EXPECT_EQ(raw[0], 3u);
}

// A close while an acquisition waits for a frame ends the wait, and the
// caller is told the connection went, not that no frame came in time.
TEST_F(PipelineOnVirtualModule, ACloseDuringAnAcquisitionsWaitEndsItWithNotConnected)
{
    std::vector<uint16_t> frame(172800, 3);
    ASSERT_EQ(LirexSim_PushFrame(frame.data(), frame.size() * 2), 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(Lirex_TofStartStreaming(20), 0);
    testing::internal::GetCapturedStdout();
    std::vector<uint32_t> raw(172800, 0);
    int32_t acquired = 0;
    ASSERT_EQ(Lirex_AcquireTofFrameRaw(1, raw.data(), &acquired), 0);
    ASSERT_EQ(Lirex_ConfigStreaming(0), 0);
    // A frame that was already on its way when the stream stopped.
    Lirex_AcquireTofFrameRaw(1, raw.data(), &acquired);

    // A wait longer than the test: only the close can end it in time.
    const lirex::limits::test::ScopedFrameWait long_wait(30000);
    std::atomic<pid_t> waiter_tid{0};
    LIREX_RC waited = LIREX_RC_SUCCESS;
    std::chrono::steady_clock::duration took{};
    std::thread waiter([&] {
        waiter_tid = lirex::test::current_thread_id();
        std::vector<uint32_t> into(172800, 0);
        int32_t count = 0;
        const auto begin = std::chrono::steady_clock::now();
        waited = Lirex_AcquireTofFrameRaw(1, into.data(), &count);
        took = std::chrono::steady_clock::now() - begin;
    });
    EXPECT_TRUE(lirex::test::thread_blocks_soon(waiter_tid));
    ASSERT_EQ(Lirex_CloseLibrary(library_), 0);
    library_ = nullptr;
    waiter.join();
    EXPECT_EQ(waited, LIREX_RC_NOT_CONNECTED);
    EXPECT_LT(took, std::chrono::seconds(15)) << "the close did not end the wait";
}

// Every preset and every listed stream format gives whole frames in which
// every pixel is converted: each pixel of the scene has its range, and the
// box stands at its z wherever it is, also beyond the layout the module was
// configured with (4 x 120 pulses).
TEST_F(PipelineOnVirtualModule, EveryPresetAndFormatConvertsEveryPixel)
{
    // The first frame of a new format comes one interval after the selection.
    lirex::limits::test::ScopedFrameWait frame_wait(2000);
    struct Choice {
        const char* name;
        int32_t preset;  // 0: the format below
        uint32_t format;
    };
    const Choice choices[] = {{"preset 50", 50, 0}, {"preset 20", 20, 0}, {"format 1", 0, 1}, {"format 0", 0, 0}};
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        if (c.preset != 0) {
            ASSERT_EQ(Lirex_TofStartStreaming(c.preset), 0);
        } else {
            ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
            ASSERT_EQ(Lirex_UVC_SetStreamingFormat(c.format), 0);
        }
        testing::internal::GetCapturedStdout();
        Lirex_PulsingInfo info{};
        ASSERT_EQ(Lirex_GetPulsingInfo(&info), 0);
        const uint32_t rows = info.linesEffective;
        const uint32_t columns = info.pulsesEffective;
        const size_t pixels = size_t{rows} * columns;

        std::vector<uint16_t> range(pixels), intensity(pixels);
        ASSERT_EQ(Lirex_TofGetFrame(range.data(), intensity.data()), 0);
        EXPECT_EQ(std::count(range.begin(), range.end(), 0), 0) << "pixels without a range";

        std::vector<unsigned char> cloud(320 + 16 * pixels);
        ASSERT_EQ(Lirex_AcquireTofFramePcd(cloud.data()), 0);
        size_t box = 0;
        size_t wall = 0;
        for (size_t i = 0; i < pixels; ++i) {
            int32_t z = 0;
            std::memcpy(&z, &cloud[320 + 16 * i + 8], 4);
            box += z == kBoxZ ? 1 : 0;
            wall += z == 0 ? 1 : 0;
        }
        const size_t box_pixels = size_t{rows * 2 / 3 - rows / 3} * (columns * 2 / 3 - columns / 3);
        EXPECT_EQ(box, box_pixels);
        EXPECT_EQ(wall, pixels - box_pixels);
    }
}

}  // namespace
