/*
 * Checks how CThreadObject starts, repeats and stops a callback. The callback's return value
 * steers the thread: true asks for another call, false ends it. Each test shares a Work with the
 * thread through atomics and closes the thread before that Work goes out of scope. CloseThread
 * gives 0 for a normal stop, -4 for a forced one and -5 when there is nothing to close.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "comm/CThreadObject.h"
#include "platform/time_limits_test_seam.h"

using namespace std::chrono_literals;

namespace {

struct Work {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    std::atomic<int> forced{0};
};

bool CountOnce(void* data)
{
    ++static_cast<Work*>(data)->calls;
    return false;
}

// Stays inside a single call until release is set, so returning true does not help a stop request:
// the thread cannot get past this call.
bool SpinUntilReleased(void* data)
{
    auto* work = static_cast<Work*>(data);
    ++work->calls;
    while (!work->release.load()) {
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool KeepCalling(void* data)
{
    ++static_cast<Work*>(data)->calls;
    std::this_thread::sleep_for(1ms);
    return true;
}

TEST(ThreadObject, StartsOnceAndStopsPromptly)
{
    Work work;
    CThreadObject thread;
    EXPECT_EQ(thread.CloseThread(), -5);
    ASSERT_EQ(thread.StartThread(&KeepCalling, &work), 0);
    EXPECT_EQ(thread.StartThread(&KeepCalling, &work), -1);
    while (work.calls.load() < 3) {
        std::this_thread::sleep_for(1ms);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thread.CloseThread(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_FALSE(thread.Exists());
    EXPECT_EQ(thread.CloseThread(), -5);
}

TEST(ThreadObject, ACallbackThatFinishesEndsTheThread)
{
    Work work;
    CThreadObject thread;
    ASSERT_EQ(thread.StartThread(&CountOnce, &work), 0);
    while (work.calls.load() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    // Time in which a wrong second call would show up in the counter.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(work.calls.load(), 1) << "not called again after it said it was done";
    EXPECT_EQ(thread.CloseThread(), 0);
    // A joined thread object can start again.
    ASSERT_EQ(thread.StartThread(&CountOnce, &work), 0);
    while (work.calls.load() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(thread.CloseThread(), 0);
}

TEST(ThreadObject, AThreadThatDoesNotEndIsForcedAfterTheLimit)
{
    lirex::limits::test::ScopedShortLimits limits;
    lirex::limits::time_limits().reader_stop_ms = 200;
    Work work;
    CThreadObject thread;
    ASSERT_EQ(thread.StartThread(&SpinUntilReleased, &work), 0);
    while (work.calls.load() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    const auto start = std::chrono::steady_clock::now();
    // The force callback sets release, which is what lets the spinning callback return and the
    // thread end. The result stays -4 even so.
    const int32_t rc = thread.CloseThread([&] {
        ++work.forced;
        work.release = true;
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(work.forced.load(), 1);
    // Slightly below the 200 ms limit, to allow for timer rounding.
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(thread.Exists());
}

}  // namespace
