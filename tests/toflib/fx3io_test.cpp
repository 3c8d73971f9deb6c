/*
 * Drives Fx3Io, the frame queue and the event flag, with a scripted fake in place of a capture
 * device. Frames handed to the fake's deliver pass through Fx3Io's frame grabber, which fits them
 * to the frame size, into the queue that take_latest_frame empties. Start, stop, start_test,
 * set_format, connect and terminate move Fx3Io between Idle, Streaming, Test and Ended, and the
 * tests check which of them a state refuses. The fake's return codes are changed to force
 * failures, which are then checked by result, state and log text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "capture/fake_capture_backend.h"
#include "platform/time_limits_test_seam.h"
#include "toflib/EventFlag.h"
#include "toflib/FrameQueue.h"
#include "toflib/Fx3Io.h"
#include "toflib/log_capture.h"

namespace {

using krel::toflib::Frame;
using krel::toflib::FrameQueue;
using krel::toflib::Fx3Io;
using namespace lirex::test;
using namespace std::chrono_literals;

// Copies the frame over its full size(), so zeros added to a short sample are part of the
// comparison.
std::vector<uint8_t> bytes_of(const Frame& frame)
{
    return {frame.data(), frame.data() + frame.size()};
}

// Each test begins with a connected, idle Fx3Io. The fake must be scripted before connect, which
// reads the device and its formats. connect returns true on failure, hence the name of the flag.
class Fx3IoTest : public ::testing::Test {
protected:
    Fx3IoTest()
    {
        script_bridge(backend);
        ::testing::internal::CaptureStdout();  // the capture component's INFO lines
        connect_failed = io.connect();
        ::testing::internal::GetCapturedStdout();
    }

    std::vector<uint8_t> frame(uint8_t fill, size_t size = 8) { return std::vector<uint8_t>(size, fill); }

    // The order of these members matters: the fake is selected before io is built, and io is
    // destroyed first, while the backend it uses still exists.
    FakeCaptureBackend backend;
    ScopedCaptureBackend selected{backend};
    Fx3Io io;
    bool connect_failed = true;
};

TEST_F(Fx3IoTest, StateRules)
{
    ASSERT_FALSE(connect_failed);
    EXPECT_EQ(io.state(), Fx3Io::Idle);
    // Stop is refused when nothing runs, as a wrong state and not as an error of the device.
    EXPECT_EQ(io.stop(), TOFLIB_INVALID_STATE);

    {
        LogCapture log;
        EXPECT_EQ(io.start(), TOFLIB_OK);
        EXPECT_EQ(io.state(), Fx3Io::Streaming);
        const std::string before = log.text();
        EXPECT_EQ(io.start(), TOFLIB_INVALID_STATE);
        EXPECT_EQ(io.start_test(), TOFLIB_INVALID_STATE);
        EXPECT_EQ(log.text(), before) << "a refused start logs nothing";
    }

    // clear_queue while streaming keeps the frames.
    io.set_frame_size(8);
    // The frame size was set to 8 just before, matching the delivered sample, so it is queued
    // unchanged.
    ASSERT_TRUE(backend.state->deliver(frame(1)));
    EXPECT_EQ(io.clear_queue(), TOFLIB_INVALID_STATE);
    EXPECT_EQ(io.get_queue_size(), 1u);

    // Stop empties the queue as well, so a later start cannot hand out a frame of the earlier run.
    EXPECT_EQ(io.stop(), TOFLIB_OK);
    EXPECT_EQ(io.state(), Fx3Io::Idle);
    EXPECT_EQ(io.get_queue_size(), 0u);
    EXPECT_FALSE(backend.state->streaming());

    // Test state: stop returns to Idle and empties the queue.
    EXPECT_EQ(io.start_test(), TOFLIB_OK);
    EXPECT_EQ(io.state(), Fx3Io::Test);
    ASSERT_TRUE(backend.state->deliver(frame(2)));
    EXPECT_EQ(io.stop(), TOFLIB_OK);
    EXPECT_EQ(io.state(), Fx3Io::Idle);
    EXPECT_EQ(io.get_queue_size(), 0u);
    EXPECT_EQ(io.clear_queue(), TOFLIB_OK);

    // A failing stop keeps the state.
    EXPECT_EQ(io.start(), TOFLIB_OK);
    // The device refuses to stop, so the state has to stay Streaming; Idle would claim a stop that
    // never happened.
    backend.state->stop_rc = -EIO;
    EXPECT_EQ(io.stop(), TOFLIB_ERROR);
    EXPECT_EQ(io.state(), Fx3Io::Streaming);
}

TEST_F(Fx3IoTest, FailedRunIsLoggedAndStaysIdle)
{
    // Both ways of starting meet the same device error. They return TOFLIB_ERROR, not
    // TOFLIB_INVALID_STATE, since Idle allows the start and only the run fails.
    backend.state->start_rc = -EIO;
    LogCapture log;
    EXPECT_EQ(io.start(), TOFLIB_ERROR);
    EXPECT_EQ(io.start_test(), TOFLIB_ERROR);
    EXPECT_EQ(io.state(), Fx3Io::Idle);
    EXPECT_TRUE(log.contains("error|krel::toflib::Fx3Io::start(): <ERROR>: Run() = -2147024891\n"));
    EXPECT_TRUE(log.contains("error|krel::toflib::Fx3Io::start_test(): <ERROR>: Run() = "));
    EXPECT_TRUE(log.contains("debug|Going to resync"));
    EXPECT_TRUE(log.contains("debug|Going to test"));
}

TEST_F(Fx3IoTest, NewestOfThreeIsTakenAndTheOlderFreed)
{
    io.set_frame_size(8);
    ASSERT_EQ(io.start(), TOFLIB_OK);
    for (uint8_t fill : {1, 2, 3}) {
        ASSERT_TRUE(backend.state->deliver(frame(fill)));
    }
    EXPECT_EQ(io.get_queue_size(), 3u);
    // Takes frame 3 and discards 1 and 2, so the queue ends empty although a single frame was
    // handed out.
    auto taken = io.take_latest_frame();
    ASSERT_TRUE(taken);
    EXPECT_EQ(bytes_of(*taken), frame(3));
    EXPECT_EQ(io.get_queue_size(), 0u);
}

TEST_F(Fx3IoTest, EmptyQueueWaitsTheFrameWaitAndHandsOutALateFrameAtOnce)
{
    lirex::limits::test::ScopedShortLimits limits(2);  // a 500 ms frame wait
    io.set_frame_size(8);
    ASSERT_EQ(io.start(), TOFLIB_OK);

    auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(io.take_latest_frame());
    auto waited = std::chrono::steady_clock::now() - begin;
    // The lower bound lies 10 ms under the wait to allow for timer rounding; the upper one only
    // catches a wait that overruns badly.
    EXPECT_GE(waited, 490ms);
    EXPECT_LT(waited, 1500ms);

    std::thread late([&] {
        std::this_thread::sleep_for(150ms);
        backend.state->deliver(frame(9));
    });
    begin = std::chrono::steady_clock::now();
    auto taken = io.take_latest_frame();
    waited = std::chrono::steady_clock::now() - begin;
    late.join();
    ASSERT_TRUE(taken);
    EXPECT_EQ(bytes_of(*taken), frame(9));
    // The frame is delivered about 150 ms in. The clock starts after the thread does, so slightly
    // less may be measured.
    EXPECT_GE(waited, 120ms);
    EXPECT_LT(waited, 450ms) << "handed out when it came, not at the end of the wait";
}

TEST_F(Fx3IoTest, SamplesOfTheWrongSizeAreLoggedAndFitToTheFrame)
{
    io.set_frame_size(8);
    ASSERT_EQ(io.start(), TOFLIB_OK);
    LogCapture log;
    // Four bytes against an expected eight: the frame still has eight, the missing ones filled
    // with zeros.
    ASSERT_TRUE(backend.state->deliver({1, 2, 3, 4}));
    auto taken = io.take_latest_frame();
    ASSERT_TRUE(taken);
    EXPECT_EQ(bytes_of(*taken), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_TRUE(log.contains(
        "error|krel::toflib::Fx3Io::frame_grabber(): <ERROR>: unexpected frame size of(4), expected 8\n"));

    // Ten bytes are cut to the first eight, so a large sample cannot make the frame larger than
    // the caller expects.
    ASSERT_TRUE(backend.state->deliver({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    taken = io.take_latest_frame();
    ASSERT_TRUE(taken);
    EXPECT_EQ(bytes_of(*taken), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(log.contains("unexpected frame size of(10), expected 8\n"));

    // A size change while streaming: earlier frames keep their size.
    ASSERT_TRUE(backend.state->deliver(frame(5)));
    io.set_frame_size(4);
    ASSERT_TRUE(backend.state->deliver(frame(6, 4)));
    ASSERT_EQ(io.get_queue_size(), 2u);
}

TEST_F(Fx3IoTest, SetFormatStopsSelectsSizesAndStreamsAgain)
{
    io.set_frame_size(8);
    ASSERT_EQ(io.start(), TOFLIB_OK);
    ASSERT_TRUE(backend.state->deliver(frame(1)));
    LogCapture log;
    // The fake refuses a format change while streaming, as V4L2 does.
    EXPECT_EQ(io.set_format(0), TOFLIB_OK);
    EXPECT_EQ(io.state(), Fx3Io::Streaming);
    EXPECT_EQ(io.get_queue_size(), 0u);
    // 640 x 480 pixels of 2 bytes are 614400, which replaces the 8 set at the top.
    EXPECT_EQ(io.get_frame_size(), 614400u);
    ASSERT_EQ(backend.state->set_calls.size(), 1u);
    EXPECT_EQ(backend.state->starts, 2);
    EXPECT_TRUE(backend.state->streaming());
    EXPECT_TRUE(log.contains("info|<INFO> streaming_fmts selected: 0\n"));
    EXPECT_TRUE(log.contains("info|<INFO> GUID = 0x56595559\n\n"));
    EXPECT_TRUE(log.contains("info|<INFO> FrameHeight =480\n"));
    EXPECT_TRUE(log.contains("info|<INFO> frame_size_bytes_: 614400\n"));

    // From Idle it selects and starts; a failed selection is logged.
    ASSERT_EQ(io.stop(), TOFLIB_OK);
    // Selection fails after the stop above, so nothing is started and the state stays Idle.
    backend.state->set_format_rc = -EINVAL;
    EXPECT_EQ(io.set_format(0), TOFLIB_ERROR);
    EXPECT_EQ(io.state(), Fx3Io::Idle);
    EXPECT_TRUE(log.contains(
        "error|krel::toflib::Fx3Io::set_format(): <ERROR>: SetStreamFormat() = -2147467259\n"));
    EXPECT_EQ(io.set_format(1), TOFLIB_ERROR) << "no such format";
}

TEST_F(Fx3IoTest, FrameSizeIsComputedInThirtyTwoBits)
{
    backend.state->formats = {plain_format(640, 480, 16, 333333), plain_format(65535, 65535, 32, 0),
                              plain_format(640, 480, 12, 0)};
    ::testing::internal::CaptureStdout();
    // Connecting again makes io read the new format list; the fixture's connect saw the old one.
    ASSERT_FALSE(io.connect());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(io.set_format(1), TOFLIB_OK);
    // 4 * 65535 * 65535 is 17179344900, which wraps in 32 bits to 4294443012. The result is held
    // in 64 bits but must equal the wrapped value.
    EXPECT_EQ(io.get_frame_size(), uint64_t{uint32_t(4u * 65535u * 65535u)});
    EXPECT_EQ(io.set_format(2), TOFLIB_OK);
    // 12 / 8 is 1 in whole numbers, so the size is 640 * 480 * 1.
    EXPECT_EQ(io.get_frame_size(), 307200u) << "12 bits count as one byte";
}

TEST_F(Fx3IoTest, ConnectLogsTheFormatsAndFailuresOfTheGraph)
{
    {
        LogCapture log;
        ::testing::internal::CaptureStdout();
        EXPECT_FALSE(io.connect());
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.contains(
            "info|krel::toflib::Fx3Io::connect(): <INFO>: QueryStreamFormat() = 0, size: 1\n"));
        EXPECT_TRUE(log.contains("debug|<INFO> streaming_fmts[0].AvgTimePerFrame = 33333\n"));
        EXPECT_TRUE(log.contains("debug|<INFO> streaming_fmts[0].GUID = 0x56595559\n\n"));
    }
    // Without a device, connect fails at Init. The start that follows returns an error, not an
    // invalid state, because io is still Idle but has nothing to run.
    backend.devices.clear();
    LogCapture log;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(io.connect());
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("error|krel::toflib::Fx3Io::connect(): <ERROR>: Init() = -2147220970\n"));
    EXPECT_EQ(io.start(), TOFLIB_ERROR) << "the graph was released";

    // The device is back but listing its formats fails, so connect gets past Init and fails one
    // step later.
    backend.state->list_rc = -EIO;
    script_bridge(backend);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(io.connect());
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("krel::toflib::Fx3Io::connect(): <ERROR>: QueryStreamFormat() = "));
}

TEST_F(Fx3IoTest, TerminateEndsTheWorkerAndConnectRevives)
{
    LogCapture log;
    std::thread worker([&] { io.run_worker(); });
    // Whether the worker is already waiting or not, terminate ends it.
    std::this_thread::sleep_for(20ms);
    // False means success here, as with connect.
    EXPECT_FALSE(io.terminate());
    // The join comes before the checks because the worker writes its last log line itself.
    worker.join();
    EXPECT_EQ(io.state(), Fx3Io::Ended);
    EXPECT_TRUE(log.contains("debug|Fx3Io terminate called!"));
    EXPECT_TRUE(log.contains("debug|worker thread terminate received, ending"));
    EXPECT_EQ(io.clear_queue(), TOFLIB_OK) << "Ended allows emptying";
    // Ended refuses a start until a new connect brings the state back to Idle.
    EXPECT_EQ(io.start(), TOFLIB_INVALID_STATE);

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(io.connect());
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(io.state(), Fx3Io::Idle);
}

TEST_F(Fx3IoTest, WorkerFollowsStreamingAndTestUntilTerminated)
{
    // No wait follows the thread's creation, so the state changes may come before the worker first
    // waits; it must still end in order.
    std::thread worker([&] { io.run_worker(); });
    ASSERT_EQ(io.start(), TOFLIB_OK);
    ASSERT_EQ(io.stop(), TOFLIB_OK);
    ASSERT_EQ(io.start_test(), TOFLIB_OK);
    std::this_thread::sleep_for(10ms);  // the worker loops in Test
    io.terminate();
    worker.join();
    EXPECT_EQ(io.state(), Fx3Io::Ended);
}

TEST(FrameQueue, KeepsTheNewestEightFrames)
{
    FrameQueue queue;
    // Eleven pushes into room for eight push out frames 0, 1 and 2, so 3 is the oldest left. The
    // byte lives for one turn of the loop, so a frame must keep its own copy.
    for (uint8_t i = 0; i < 11; ++i) {
        const uint8_t byte = i;
        queue.push(Frame(1, &byte, 1));
    }
    EXPECT_EQ(queue.size(), FrameQueue::kCapacity);
    EXPECT_EQ(queue.dropped(), 3u);
    // A wait of 0 ms returns at once, with or without a frame.
    auto oldest = queue.take(0ms);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->data()[0], 3);
    EXPECT_EQ(oldest->dropped_before(), 3u) << "the three pushed out at the bound";
    auto newest = queue.take_latest(0ms);
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->data()[0], 10);
    EXPECT_EQ(newest->dropped_before(), 6u) << "frames 4 to 9, passed over for the newest";
    EXPECT_EQ(queue.size(), 0u);

    // Frames a clear discards count for the next frame taken, once.
    const uint8_t byte = 0;
    queue.push(Frame(1, &byte, 1));
    queue.push(Frame(1, &byte, 1));
    queue.clear();
    queue.push(Frame(1, &byte, 1));
    // The two cleared frames are charged to the next frame taken and then forgotten, so the one
    // after it reports 0.
    EXPECT_EQ(queue.take(0ms)->dropped_before(), 2u);
    queue.push(Frame(1, &byte, 1));
    EXPECT_EQ(queue.take(0ms)->dropped_before(), 0u);
    // The two totals differ: dropped counts the 3 pushed out at the bound, while untaken adds the
    // 6 passed over and the 2 cleared, which makes 11.
    EXPECT_EQ(queue.dropped(), 3u);
    EXPECT_EQ(queue.untaken(), 11u);
}

TEST(EventFlag, ASetBeforeTheWaitIsNotLostAndWakesOneWait)
{
    krel::toflib::EventFlag flag;
    flag.set(1);
    flag.wait(1);  // returns at once
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        flag.wait(1);
        woke = true;
    });
    // Gives the waiter time to get past its wait if the first set were still pending. The second
    // set then has to release it, or the join would hang.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(woke) << "the first set was consumed";
    flag.set(1);
    waiter.join();
    EXPECT_TRUE(woke);
}

}  // namespace
