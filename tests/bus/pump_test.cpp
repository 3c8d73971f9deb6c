// The publisher's threads: a slow sink costs frames, never the source's
// pace; rate, frame limit and stop behave as their bounds say.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "bus/frame_mailbox.h"
#include "bus/frame_pump.h"
#include "synthetic_frames.h"

namespace lirex::bus {
namespace {

using namespace std::chrono_literals;

// Records what it is given; while closed, publish() waits for open().
class GatedSink : public FrameSink {
public:
    explicit GatedSink(bool open) : open_(open) {}
    bool publish(const BusFrame& frame) override
    {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        sequences_.push_back(frame.sequence);
        changed_.notify_all();
        return true;
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool wait_entered(int n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return entered_ >= n; });
    }
    bool wait_published(size_t n)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return sequences_.size() >= n; });
    }
    std::vector<uint64_t> sequences()
    {
        std::lock_guard lock(mutex_);
        return sequences_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_;
    int entered_ = 0;
    std::vector<uint64_t> sequences_;
};

TEST(Mailbox, KeepsOnlyTheLatestAndCountsWhatItReplaced)
{
    Mailbox<int> box;
    EXPECT_FALSE(box.put(1));
    EXPECT_TRUE(box.put(2));
    EXPECT_TRUE(box.put(3));
    EXPECT_EQ(box.take(), 3);
    EXPECT_FALSE(box.put(4));
    box.close();
    // What was left before the close is still handed out, then the end.
    EXPECT_EQ(box.take(), 4);
    EXPECT_EQ(box.take(), std::nullopt);
    EXPECT_FALSE(box.put(5));
    EXPECT_EQ(box.take(), std::nullopt);
}

TEST(Mailbox, CloseWakesAWaitingTaker)
{
    Mailbox<int> box;
    std::optional<int> got = 0;
    std::thread taker([&] { got = box.take(); });
    box.close();
    taker.join();
    EXPECT_EQ(got, std::nullopt);
}

TEST(FramePump, ASinkThatHangsDropsFramesButNeverHoldsUpTheSource)
{
    constexpr uint64_t kFrames = 50;
    GatedSink sink(false);
    // Frame 0 reaches the sink, which then hangs; the source goes on.
    testing::CountingSource source(kFrames, 6, 10, [&](uint64_t n) {
        if (n == 1) {
            ASSERT_TRUE(sink.wait_entered(1));
        }
    });
    FramePump pump(source, sink, {});
    pump.start();
    // The source runs dry while the sink still holds frame 0.
    ASSERT_TRUE(source.wait_drained(5s));
    EXPECT_EQ(pump.stats().acquired, kFrames);
    EXPECT_EQ(pump.stats().published, 0u);
    sink.open();
    ASSERT_TRUE(pump.wait_finished(5s));
    pump.stop();
    const PumpStats s = pump.stats();
    // The last frame waited in the mailbox; every one between was replaced.
    EXPECT_EQ(sink.sequences(), (std::vector<uint64_t>{0, kFrames - 1}));
    EXPECT_EQ(s.published, 2u);
    EXPECT_EQ(s.dropped, kFrames - 2);
    EXPECT_EQ(pump.error(), "");
}

TEST(FramePump, RateKeepsEveryThirdFrameOfAThirtyHertzSourceAtTenHertz)
{
    // Synthetic stamps are 33.3 ms apart, whatever the real time.
    testing::CountingSource source(30);
    GatedSink sink(true);
    PumpOptions options;
    options.max_rate_hz = 10;
    FramePump pump(source, sink, options);
    pump.start();
    ASSERT_TRUE(pump.wait_finished(5s));
    pump.stop();
    EXPECT_EQ(pump.stats().acquired, 30u);
    EXPECT_EQ(pump.stats().skipped, 20u);
    for (const uint64_t seq : sink.sequences()) {
        EXPECT_EQ(seq % 3, 0u) << seq;
    }
}

TEST(FramePump, FinishesAfterTheFrameLimit)
{
    GatedSink sink(true);
    // Each frame waits for the one before to be written, so none is dropped.
    testing::CountingSource source(1000, 6, 10, [&](uint64_t n) { sink.wait_published(std::min<uint64_t>(n, 7)); });
    PumpOptions options;
    options.frame_limit = 7;
    FramePump pump(source, sink, options);
    pump.start();
    ASSERT_TRUE(pump.wait_finished(5s));
    pump.stop();
    EXPECT_EQ(sink.sequences().size(), 7u);
    EXPECT_EQ(pump.stats().published, 7u);
}

// Wants only the images, and records which parts each frame held.
class ImagesSink : public FrameSink {
public:
    bool publish(const BusFrame& frame) override
    {
        std::lock_guard lock(mutex_);
        held_.push_back({frame.holds_points(), frame.holds_images(), frame.well_formed()});
        return true;
    }
    FrameContents wanted() const override { return {false, true}; }
    struct Held {
        bool points, images, well_formed;
    };
    std::vector<Held> held()
    {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::mutex mutex_;
    std::vector<Held> held_;
};

TEST(FramePump, TheSourceIsAskedForWhatTheSinkWants)
{
    testing::CountingSource source(5);
    ImagesSink sink;
    PumpOptions options;
    options.frame_limit = 5;
    FramePump pump(source, sink, options);
    pump.start();
    ASSERT_TRUE(pump.wait_finished(5s));
    pump.stop();
    const auto held = sink.held();
    ASSERT_FALSE(held.empty());
    for (const auto& h : held) {
        EXPECT_FALSE(h.points);
        EXPECT_TRUE(h.images);
        EXPECT_TRUE(h.well_formed);
    }
}

// Never gives a frame: every call waits out its timeout.
class SilentSource : public FrameSource {
public:
    Result next(std::chrono::milliseconds timeout, std::shared_ptr<BusFrame>&, const FrameContents&) override
    {
        std::this_thread::sleep_for(timeout);
        return Result::Timeout;
    }
};

// Fails at once, as the library does when the stream is gone.
class FailingSource : public FrameSource {
public:
    Result next(std::chrono::milliseconds, std::shared_ptr<BusFrame>&, const FrameContents&) override
    {
        return Result::Ended;
    }
    std::string error() const override { return "acquiring a frame failed: -10"; }
};

TEST(FramePump, StopEndsWithinTheAcquireTimeout)
{
    SilentSource source;
    GatedSink sink(true);
    PumpOptions options;
    options.acquire_timeout = 50ms;
    FramePump pump(source, sink, options);
    pump.start();
    const auto before = std::chrono::steady_clock::now();
    pump.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(pump.stats().acquired, 0u);
}

TEST(FramePump, ASourceFailureFinishesThePumpWithItsReason)
{
    FailingSource source;
    GatedSink sink(true);
    FramePump pump(source, sink, {});
    pump.start();
    ASSERT_TRUE(pump.wait_finished(5s));
    EXPECT_EQ(pump.error(), "acquiring a frame failed: -10");
    pump.stop();
    EXPECT_EQ(pump.stats().published, 0u);
}

TEST(FramePump, StopWithoutStartAndTwiceIsHarmless)
{
    FailingSource source;
    GatedSink sink(true);
    FramePump idle(source, sink, {});
    idle.stop();
    idle.stop();
    FramePump pump(source, sink, {});
    pump.start();
    pump.stop();
    pump.stop();
}

}  // namespace
}  // namespace lirex::bus
