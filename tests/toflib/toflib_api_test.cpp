/*
 * Exercises the toflib C API on top of a scripted capture backend, so frames reach the library
 * when a test delivers them and not from a device. The fixture selects the backend and creates the
 * context. A test then connects, selects a format, which also starts the stream, and delivers
 * frames before it reads them back through the API. Other tests leave out one of these steps, or
 * repeat it, to pin down which return code each wrong state gives. Return codes, output arguments,
 * the backend's streaming state and the captured log or stdout together show the result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/console_logger.h"
#include "capture/fake_capture_backend.h"
#include "lirex/toflib.h"
#include "platform/time_limits_test_seam.h"
#include "toflib/log_capture.h"

namespace {

using namespace lirex::test;
using namespace std::chrono_literals;

// A context on a scripted bridge with one 4 x 2 x 8-bit format (8 bytes).
class ToflibTest : public ::testing::Test {
protected:
    ToflibTest()
    {
        script_bridge(backend);
        // The interval goes in as 333333 and the API reports 33333: it is divided by ten and the
        // remainder is dropped.
        backend.state->formats = {plain_format(4, 2, 8, 333333), plain_format(640, 480, 16, 333333)};
        EXPECT_EQ(toflib_create(&ctx), TOFLIB_OK);
    }
    // Expects a live context, so a test that destroys ctx itself has to create another before it
    // ends.
    ~ToflibTest() override { EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK); }

    // Returns void because the ASSERT macros leave a function with a plain return. They end this
    // helper alone, so the calling test goes on after a failed connect.
    void connect()
    {
        ::testing::internal::CaptureStdout();
        int32_t type = 0;
        ASSERT_EQ(toflib_connect(ctx, &type), TOFLIB_OK);
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(type, 2);
    }
    // Fills a whole frame of format 0 with one value, so any byte of a copied frame tells which
    // delivery it came from.
    void deliver(uint8_t fill) { ASSERT_TRUE(backend.state->deliver(std::vector<uint8_t>(8, fill))); }

    // Must stay above selected, which is built from it. The destructor body destroys ctx before
    // either member goes, so the context never outlives its backend.
    FakeCaptureBackend backend;
    ScopedCaptureBackend selected{backend};
    toflib_context* ctx = nullptr;
};

TEST(ToflibArguments, NullAndRangeChecks)
{
    EXPECT_EQ(toflib_create(nullptr), TOFLIB_ERROR);
    int32_t value = 5;
    uint8_t count = 0;
    toflib_stream_format formats[1];
    uint8_t buffer[1];
    EXPECT_EQ(toflib_destroy(nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_connect(nullptr, &value), TOFLIB_ERROR);
    EXPECT_EQ(toflib_disconnect(nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_get_frame_size(nullptr, &value), TOFLIB_ERROR);
    EXPECT_EQ(toflib_set_frame_size(nullptr, 1), TOFLIB_ERROR);
    EXPECT_EQ(toflib_get_queue_size(nullptr, &value), TOFLIB_ERROR);
    EXPECT_EQ(toflib_read(nullptr, 0, buffer), TOFLIB_ERROR);
    EXPECT_EQ(toflib_get_test_data(nullptr, buffer), TOFLIB_ERROR);
    EXPECT_EQ(toflib_start_test_capture(nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_get_formats(nullptr, &count, formats), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_set_format(nullptr, 0), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_start(nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_stop(nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_get_frame(nullptr, buffer), TOFLIB_ERROR);
    EXPECT_EQ(toflib_get_ftdi_lib_version(nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_get_ftdi_lib_version(&value), TOFLIB_OK);
    // The value was set to 5 at the top, so a 0 here shows that the call wrote its result.
    EXPECT_EQ(value, 0);

    toflib_context* ctx = nullptr;
    ASSERT_EQ(toflib_create(&ctx), TOFLIB_OK);
    EXPECT_EQ(toflib_connect(ctx, nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_get_frame_size(ctx, nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_get_queue_size(ctx, nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_read(ctx, -1, buffer), TOFLIB_ERROR);
    // The null buffer comes with a count of 1; on a connected, idle context a count of 0 accepts
    // null.
    EXPECT_EQ(toflib_read(ctx, 1, nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_get_test_data(ctx, nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_get_frame(ctx, nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_get_formats(ctx, nullptr, formats), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_get_formats(ctx, &count, nullptr), TOFLIB_ERROR);
    EXPECT_EQ(toflib_set_frame_size(ctx, -1), TOFLIB_ERROR);
    // Zero is the smallest size accepted, and it can be set and read back without a connection.
    EXPECT_EQ(toflib_set_frame_size(ctx, 0), TOFLIB_OK);
    EXPECT_EQ(toflib_get_frame_size(ctx, &value), TOFLIB_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK);
}

TEST(ToflibLogging, LevelsZeroToSixSetTheLibrarysLoggerAlone)
{
    // A logger of the application's, in spdlog's registry under the same
    // name as the library's: the level calls leave it as it was.
    const auto own = std::make_shared<spdlog::logger>("console");
    own->set_level(spdlog::level::warn);
    spdlog::register_logger(own);
    const auto& library = krel::console_logger();
    // Kept so the last line can restore it: the library's logger is shared by the whole process,
    // and the calls below change its level.
    const auto level = library->level();
    EXPECT_EQ(toflib_set_logging_level(-1), TOFLIB_ERROR);
    EXPECT_EQ(toflib_set_logging_level(7), TOFLIB_ERROR);
    // The numbers follow spdlog's own level order, from 0 for trace to 6 for off, so 1 is debug
    // and 2 is info. The refused -1 and 7 lie just outside that range.
    EXPECT_EQ(toflib_set_logging_level(1), TOFLIB_OK);
    EXPECT_EQ(library->level(), spdlog::level::debug);
    EXPECT_EQ(toflib_set_logging_level(6), TOFLIB_OK);
    EXPECT_EQ(library->level(), spdlog::level::off);
    EXPECT_EQ(toflib_set_logging_level(2), TOFLIB_OK);
    EXPECT_EQ(library->level(), spdlog::level::info);
    EXPECT_EQ(spdlog::get("console"), own);
    EXPECT_EQ(own->level(), spdlog::level::warn);
    EXPECT_NE(library, own);
    // The registry refuses a second logger of the same name, so leaving this one behind would make
    // a repeated run of the test throw at register_logger.
    spdlog::drop("console");
    library->set_level(level);
}

TEST_F(ToflibTest, NeverConnected)
{
    EXPECT_EQ(toflib_disconnect(ctx), TOFLIB_ERROR);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(toflib_stream_start(ctx), TOFLIB_ERROR) << "no graph to run";
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test and more output may follow.
    EXPECT_EQ(out.rfind("<ERROR> DSCapture::Run() line == 440, Error code = 0x8007139f. \n", 0), 0u)
        << out;
    EXPECT_EQ(toflib_stream_stop(ctx), TOFLIB_INVALID_STATE);
    // Starts at 9 so that the 0 below can only come from the call, which succeeds with an empty
    // list.
    uint8_t count = 9;
    toflib_stream_format formats[2];
    EXPECT_EQ(toflib_stream_get_formats(ctx, &count, formats), TOFLIB_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_ERROR);
    uint8_t buffer[8] = {};
    EXPECT_EQ(toflib_read(ctx, 0, buffer), TOFLIB_ERROR);
}

TEST_F(ToflibTest, FailedConnectLeavesTheContextUnconnected)
{
    backend.devices.clear();
    // A failed connect must leave this -1 in place.
    int32_t type = -1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(toflib_connect(ctx, &type), TOFLIB_ERROR);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(type, -1);
    EXPECT_EQ(toflib_disconnect(ctx), TOFLIB_ERROR);
}

TEST_F(ToflibTest, FormatsStartStopAndSecondConnect)
{
    connect();
    int32_t type = 0;
    EXPECT_EQ(toflib_connect(ctx, &type), TOFLIB_ERROR) << "already connected";
    uint8_t count = 0;
    toflib_stream_format formats[2] = {};
    ASSERT_EQ(toflib_stream_get_formats(ctx, &count, formats), TOFLIB_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(formats[1].FrameWidth, 640u);
    EXPECT_EQ(formats[1].AvgTimePerFrame, 33333u);
    // With two formats the valid indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(toflib_stream_set_format(ctx, 2), TOFLIB_ERROR);
    EXPECT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    int32_t size = 0;
    EXPECT_EQ(toflib_get_frame_size(ctx, &size), TOFLIB_OK);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(toflib_stream_start(ctx), TOFLIB_INVALID_STATE) << "set_format started it";
    EXPECT_EQ(toflib_stream_stop(ctx), TOFLIB_OK);
    EXPECT_EQ(toflib_stream_stop(ctx), TOFLIB_INVALID_STATE);
    // The test capture counts as the running stream: a second start is an invalid state, and the
    // ordinary stop ends it.
    EXPECT_EQ(toflib_start_test_capture(ctx), TOFLIB_OK);
    EXPECT_EQ(toflib_start_test_capture(ctx), TOFLIB_INVALID_STATE);
    EXPECT_EQ(toflib_stream_stop(ctx), TOFLIB_OK);

    // Reconnecting after a disconnect builds a new graph.
    EXPECT_EQ(toflib_disconnect(ctx), TOFLIB_OK);
    connect();
}

TEST_F(ToflibTest, GetFrameCopiesTheNewest)
{
    connect();
    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    // Three frames wait before the first copy. The copy returns the last one, and the queue size
    // of 0 afterwards shows that the two older ones were discarded with it.
    for (uint8_t fill : {1, 2, 3}) {
        deliver(fill);
    }
    std::vector<uint8_t> buffer(8, 0);
    EXPECT_EQ(toflib_stream_get_frame(ctx, buffer.data()), TOFLIB_OK);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, 3));
    int32_t queued = -1;
    EXPECT_EQ(toflib_get_queue_size(ctx, &queued), TOFLIB_OK);
    EXPECT_EQ(queued, 0);

    deliver(4);
    std::vector<uint8_t> test_buffer(8, 0);
    EXPECT_EQ(toflib_get_test_data(ctx, test_buffer.data()), TOFLIB_OK);
    EXPECT_EQ(test_buffer, std::vector<uint8_t>(8, 4));
}

TEST_F(ToflibTest, GetFrameWithoutAFrameLeavesTheBufferAfterTheWait)
{
    lirex::limits::test::ScopedShortLimits limits(10);  // 100 ms
    connect();
    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    std::vector<uint8_t> buffer(8, 0xEE);
    const auto begin = std::chrono::steady_clock::now();
    // The call returns OK even when no frame came, so only the untouched 0xEE pattern tells the
    // two outcomes apart.
    EXPECT_EQ(toflib_stream_get_frame(ctx, buffer.data()), TOFLIB_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 95ms);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xEE));
}

TEST_F(ToflibTest, ReadNeedsAnIdleStreamAndLeavesItIdle)
{
    lirex::limits::test::ScopedShortLimits limits(10);
    LogCapture log;  // before the worker thread exists
    connect();
    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    {
        uint8_t buffer[8];
        // Selecting the format started the stream, and a read refuses to run beside it.
        EXPECT_EQ(toflib_read(ctx, 1, buffer), TOFLIB_ERROR);
        EXPECT_TRUE(log.contains("error|Failed to clear queue before reading"));
    }
    ASSERT_EQ(toflib_stream_stop(ctx), TOFLIB_OK);
    const int starts = backend.state->starts;
    // A read of no frames needs no buffer, yet it still starts the stream once and stops it again.
    EXPECT_EQ(toflib_read(ctx, 0, nullptr), TOFLIB_OK);
    EXPECT_EQ(backend.state->starts, starts + 1);
    EXPECT_FALSE(backend.state->streaming());

    // Two slots: a feeder delivers while the read runs; slot 1 follows slot 0.
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        // Counts from 1 so that a 0 in the buffer means an unfilled slot. The value wraps after
        // 255, over a second at 5 ms a frame, so the later slot holds the larger value as long as
        // the read ends before that.
        for (uint8_t fill = 1; !done; ++fill) {
            backend.state->deliver(std::vector<uint8_t>(8, fill));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<uint8_t> buffer(16, 0);
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which
    // terminates the program.
    EXPECT_EQ(toflib_read(ctx, 2, buffer.data()), TOFLIB_OK);
    // Has to come before the join, since the feeder loops until it sees this flag.
    done = true;
    feeder.join();
    EXPECT_NE(buffer[0], 0);
    // Bytes 0 and 7 are the ends of slot 0, and 8 and 15 those of slot 1, so equal ends show that
    // frames were not mixed within a slot.
    EXPECT_EQ(buffer[7], buffer[0]);
    EXPECT_GT(buffer[8], buffer[0]);
    EXPECT_EQ(buffer[15], buffer[8]);
    EXPECT_FALSE(backend.state->streaming());

    // A start that fails is logged.
    backend.state->start_rc = -EIO;
    EXPECT_EQ(toflib_read(ctx, 1, buffer.data()), TOFLIB_ERROR);
    EXPECT_TRUE(log.contains("error|Worker thread is in Invalid state for reading"));
    EXPECT_EQ(toflib_disconnect(ctx), TOFLIB_OK);  // the worker ends before the capture does
}

TEST_F(ToflibTest, SizesAboveInt32AreRefused)
{
    backend.state->formats = {plain_format(40000, 20000, 32, 0)};  // 3.2e9 bytes
    connect();
    // The format itself is accepted; only the size query fails, because 40000 * 20000 * 4 is above
    // the int32 maximum of 2147483647, and it leaves the output at 17.
    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    int32_t size = 17;
    EXPECT_EQ(toflib_get_frame_size(ctx, &size), TOFLIB_ERROR);
    EXPECT_EQ(size, 17);
}

TEST_F(ToflibTest, DestroyWhileConnectedEndsTheWorker)
{
    connect();
    ASSERT_EQ(toflib_stream_set_format(ctx, 0), TOFLIB_OK);
    // Neither stop nor disconnect comes first, so destroy has to end the running stream by itself.
    EXPECT_EQ(toflib_destroy(ctx), TOFLIB_OK);
    EXPECT_FALSE(backend.state->streaming());
    ASSERT_EQ(toflib_create(&ctx), TOFLIB_OK);  // for the fixture's destroy
}

}  // namespace
