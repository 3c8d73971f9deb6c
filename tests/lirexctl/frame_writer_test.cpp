// The capture's file writer against frames of the virtual module's stream:
// names carry each frame's sequence number, so a frame lost before the host
// shows as a gap; every file is complete under its name; a failed write
// stops the writer and is reported.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/file_error.h"
#include "frame_writer.h"
#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "support/reply_drain.h"
#include "temp_dir.h"

namespace lirexctl {
namespace {

namespace fs = std::filesystem;

class FrameWriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
        testing::internal::CaptureStdout();
        const int32_t started = Lirex_TofStartStreaming(20);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(started, 0);
    }
    void TearDown() override
    {
        if (library_ != nullptr)
            Lirex_CloseLibrary(library_);
        LirexSim_Uninstall();
    }

    static std::pair<FrameRef, uint64_t> take()
    {
        Lirex_Frame* frame = nullptr;
        EXPECT_EQ(Lirex_AcquireFrame(nullptr, 2000, &frame), 0);
        Lirex_FrameInfo info{};
        EXPECT_EQ(Lirex_FrameGetInfo(frame, &info), 0);
        return {FrameRef(frame), info.sequence};
    }

    lirex::limits::test::ScopedShortLimits limits_;
    lirex::test::ScopedReplyDrain drain_{0};
    void* library_ = nullptr;
};

TEST_F(FrameWriterTest, NamesCarryTheSequenceNumberAndAGapShows)
{
    test::TempDir dir;
    FrameWriter writer({{FileKind::Pcd, dir.path() + "/frame.pcd"}, {FileKind::DepthPng, dir.path() + "/frame-depth.png"}},
                       false, true);
    std::vector<uint64_t> sequences;
    auto push = [&] {
        auto [frame, sequence] = take();
        sequences.push_back(sequence);
        ASSERT_TRUE(writer.push(std::move(frame)));
    };
    push();
    // The bridge loses five frames before the next one.
    ASSERT_EQ(LirexSim_SkipFrameSequence(5), 0);
    push();
    push();
    ASSERT_GE(sequences[1] - sequences[0], 6u);

    const auto files = writer.finish();
    std::vector<std::string> expected;
    for (const uint64_t s : sequences) {
        char number[32];
        std::snprintf(number, sizeof number, "-%04llu", static_cast<unsigned long long>(s));
        expected.push_back(dir.path() + "/frame" + number + ".pcd");
        expected.push_back(dir.path() + "/frame-depth" + number + ".png");
    }
    EXPECT_EQ(files, expected);
    EXPECT_EQ(dir.entries().size(), expected.size()) << "a temporary left behind";
    for (const auto& f : expected) {
        ASSERT_TRUE(fs::exists(f)) << f;
        EXPECT_GT(fs::file_size(f), 0u) << f;
    }
}

// A single frame keeps the name it was given.
TEST_F(FrameWriterTest, OneFrameKeepsItsName)
{
    test::TempDir dir;
    FrameWriter writer({{FileKind::Raw, dir.path() + "/scan.raw"}}, false, false);
    ASSERT_TRUE(writer.push(take().first));
    EXPECT_EQ(writer.finish(), std::vector<std::string>{dir.path() + "/scan.raw"});
    EXPECT_EQ(fs::file_size(dir.path() + "/scan.raw"), 480u * 180u * 2u * 2u);
}

// The folder goes away under the writer: the write fails, later frames are
// refused rather than queued, and finish() reports the error.
TEST_F(FrameWriterTest, AFailedWriteStopsTheWriterAndIsReported)
{
    test::TempDir dir;
    const std::string gone = dir.path() + "/gone";
    fs::create_directory(gone);
    fs::remove(gone);
    FrameWriter writer({{FileKind::Pcd, gone + "/frame.pcd"}}, false, true);
    // The first frame is taken; whichever push comes after the writer
    // failed on it is refused.
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i)
        refused = !writer.push(take().first);
    EXPECT_TRUE(refused) << "frames queued after the writer failed";
    EXPECT_THROW(writer.finish(), FileError);
}

}  // namespace
}  // namespace lirexctl
