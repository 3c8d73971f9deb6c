// Where the library's output goes: standard output by default, the
// application's log handler once one is set, filtered by the log level.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/trace.h"
#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "lirex/toflib.h"
#include "platform/time_limits_test_seam.h"

namespace {

// Everything written to descriptors 1 and 2 while it lives, through stdio
// or not. A memory file never blocks a writer, whatever the amount.
class OutputCapture {
public:
    OutputCapture()
    {
        // Text still buffered from before the capture must go to the old destination, or it would
        // count as captured output.
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = memfd_create("lirex-output", MFD_CLOEXEC);
        // These copies are the way back to the real outputs; while saved_out_ is not negative, a
        // capture is running.
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        dup2(file_, STDOUT_FILENO);
        dup2(file_, STDERR_FILENO);
    }
    // Restores the outputs even when a test returns before calling stop itself.
    ~OutputCapture() { stop(); }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Restores the descriptors and returns what was written.
    std::string stop()
    {
        // The first call does the work and sets the saved descriptors to -1. Later calls, the
        // destructor's included, skip to the stored text, so no descriptor is closed twice.
        if (saved_out_ >= 0) {
            // Flush while the descriptors still point to the memory file; afterwards the buffered
            // text would appear on the real output and be missing from the result.
            std::fflush(stdout);
            std::fflush(stderr);
            dup2(saved_out_, STDOUT_FILENO);
            dup2(saved_err_, STDERR_FILENO);
            close(saved_out_);
            close(saved_err_);
            saved_out_ = saved_err_ = -1;
            char buffer[4096];
            ssize_t n = 0;
            off_t offset = 0;
            // pread takes its own offset. The file's shared position stands at the end after the
            // writes, so a plain read would find nothing.
            while ((n = pread(file_, buffer, sizeof buffer, offset)) > 0) {
                text_.append(buffer, static_cast<size_t>(n));
                offset += n;
            }
            close(file_);
        }
        return text_;
    }

private:
    int file_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
    std::string text_;
};

// What a handler received, as level and text. The mutex lets the handler and the test's own thread
// use the list at once.
struct Collected {
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::string>> lines;

    bool has(int32_t level, const std::string& fragment)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Both must match in the same record: the right text at another level does not count.
        for (const auto& [l, text] : lines)
            if (l == level && text.find(fragment) != std::string::npos)
                return true;
        return false;
    }
};

void collect(int32_t level, const char* message, void* user)
{
    auto* c = static_cast<Collected*>(user);
    std::lock_guard<std::mutex> lock(c->mutex);
    // emplace_back builds a std::string, so the record keeps its own copy of the message after the
    // handler returns.
    c->lines.emplace_back(level, message);
}

// Restores the default output whatever a test leaves behind.
class LogOutput : public testing::Test {
protected:
    void TearDown() override
    {
        // Runs after a failed assertion too, so neither a handler nor a changed level carries over
        // into the next test.
        Lirex_SetLogHandler(nullptr, nullptr);
        Lirex_SetLogLevel(LIREX_LOG_PAYLOAD);
        toflib_set_logging_level(2);
    }
};

// Opens the library on the virtual module, sends every module command,
// captures a frame and closes again. Results that differ from the expected
// ones are returned as text, so that nothing is printed during a capture.
std::vector<std::string> run_full_session()
{
    std::vector<std::string> wrong;
    // A mismatch is noted and the session goes on, so one run reports all the wrong steps. An open
    // that returns -1 adds "open usb gave -1".
    const auto expect = [&wrong](const char* what, int32_t rc, int32_t want = 0) {
        if (rc != want)
            wrong.push_back(std::string(what) + " gave " + std::to_string(rc));
    };
    lirex::limits::test::ScopedShortLimits limits;
    // The virtual module is installed before the library opens and removed after it has closed, so
    // the whole session runs against it.
    expect("install", LirexSim_Install());
    expect("reset", LirexSim_Reset());
    void* library = nullptr;
    expect("open library", Lirex_OpenLibrary(&library));
    void* link = nullptr;
    const Lirex_USBInfo usb{4, "log test"};
    expect("open usb", Lirex_OpenConnectionUsb(library, usb, &link));

    uint32_t value = 0, other = 0;
    uint8_t spi[7] = {1, 2, 3, 4, 5, 6, 7};
    expect("spi poke", Lirex_SpiPoke(link, 1, 0x10, 7, spi));
    expect("spi peek", Lirex_SpiPeek(link, 1, 0x10, 7, spi));
    expect("set sensing", Lirex_SetSensingState(link, 1, 0));
    expect("get sensing", Lirex_GetSensingState(link, &value, 0));
    expect("set interface", Lirex_SetSensingDataInterface(link, 1, 0));
    expect("get interface", Lirex_GetSensingDataInterface(link, &value, 0));
    Lirex_TofPulsingConfig pulsing{0, 120, 4, 1, 0, 0};
    expect("set pulsing", Lirex_SetTofPulsingConfig(link, &pulsing, 0));
    expect("get pulsing", Lirex_GetTofPulsingConfig(link, &pulsing, 0));
    expect("set format", Lirex_SetTofDataFormat(link, 1, 0));
    expect("get format", Lirex_GetTofDataFormat(link, &value, 0));
    expect("set fall rise", Lirex_SetTxFallRise(link, 3, 4, 0));
    expect("get fall rise", Lirex_GetTxFallRise(link, &value, &other, 0));
    expect("set scale", Lirex_SetDOutBScale(link, 100, 0));
    expect("get scale", Lirex_GetDOutBScale(link, &value, 0));
    std::vector<uint8_t> block(65536);
    uint32_t size = 0;
    // Each calibration read supplies the size and bytes that the write after it sends back, so the
    // reads must come first.
    expect("get cal", Lirex_GetCalData(link, &size, block.data()));
    expect("set cal", Lirex_SetCalData(link, size, block.data()));
    expect("get cal chunk", Lirex_GetCalDataInternal(link, 0, 16, &size, block.data()));
    expect("set cal chunk", Lirex_SetCalDataInternal(link, 0, 16, size, block.data()));
    // A refused argument, for an "<ERROR>" trace.
    expect("bad selector", Lirex_SetSensingState(link, 1, 7), LIREX_RC_INVALID_ARG);

    expect("start streaming", Lirex_TofStartStreaming(20));
    std::vector<uint32_t> planes(172800);
    int32_t acquired = 0;
    expect("acquire", Lirex_AcquireTofFrames(link, 1, planes.data(), &acquired));
    expect("stop streaming", Lirex_TofStopStreaming());

    // Closing goes in the reverse order of opening: the connection, the library, then the virtual
    // module.
    expect("close link", Lirex_CloseConnection(link));
    expect("close library", Lirex_CloseLibrary(library));
    expect("uninstall", LirexSim_Uninstall());
    return wrong;
}

TEST_F(LogOutput, WithAHandlerAFullSessionWritesNothingToStdoutOrStderr)
{
    Collected collected;
    ASSERT_EQ(Lirex_SetLogHandler(collect, &collected), 0);
    // Every record of the console logger as well, traces included.
    ASSERT_EQ(toflib_set_logging_level(0), 0);
    OutputCapture capture;
    const auto wrong = run_full_session();
    // Stop before the first EXPECT: gtest prints failures to stdout, where they would be mistaken
    // for the library's output.
    const std::string written = capture.stop();

    EXPECT_EQ(written, "");
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(wrong.empty()) << wrong.front();
    EXPECT_TRUE(collected.has(LIREX_LOG_PAYLOAD, "dest id: "));
    EXPECT_TRUE(collected.has(LIREX_LOG_PAYLOAD, "reply payload:"));
    EXPECT_TRUE(collected.has(LIREX_LOG_PAYLOAD, "ret:0"));
    // Trace text arrives at debug level even when it starts with "<ERROR>"; the tag does not set
    // the level.
    EXPECT_TRUE(collected.has(LIREX_LOG_DEBUG, "<ERROR> "));
    EXPECT_TRUE(collected.has(LIREX_LOG_INFO, "n_pulses_effective_:"));
    EXPECT_TRUE(collected.has(LIREX_LOG_INFO, "<INFO> streaming_fmts selected"));
    // has() takes this same non-recursive mutex, so the direct walk over the lines comes after the
    // last call to it.
    std::lock_guard<std::mutex> lock(collected.mutex);
    for (const auto& [level, text] : collected.lines)
        EXPECT_EQ(text.find('\n'), std::string::npos) << "one line per call: " << text;
}

TEST_F(LogOutput, WithoutAHandlerThePayloadDumpsAreOnStdout)
{
    OutputCapture capture;
    const auto wrong = run_full_session();
    const std::string written = capture.stop();

    EXPECT_TRUE(wrong.empty()) << wrong.front();
    // rfind from position 0 can match only at the very start, so this also shows that nothing was
    // printed ahead of the first command's dump.
    EXPECT_EQ(written.rfind("dest id: 0\npayload:\n29 29 ", 0), 0u) << written.substr(0, 400);
    EXPECT_NE(written.find("ret:0\nsourceId: "), std::string::npos);
    EXPECT_NE(written.find("\nreply payload:\n"), std::string::npos);
    EXPECT_NE(written.find("n_pulses_effective_:"), std::string::npos);
}

TEST_F(LogOutput, TheLevelDropsWhatIsBelowIt)
{
    // A level to set, and whether a payload, a trace and an error record should still reach the
    // handler.
    struct Case {
        int32_t level;
        bool payload;
        bool trace;
        bool error;
    };
    // Each row loses one more kind than the row above: first payloads, then traces, then errors.
    const Case cases[] = {
        {LIREX_LOG_PAYLOAD, true, true, true},
        {LIREX_LOG_DEBUG, false, true, true},
        {LIREX_LOG_ERROR, false, false, true},
        {LIREX_LOG_OFF, false, false, false},
    };
    ASSERT_EQ(toflib_set_logging_level(0), 0);
    for (const auto& c : cases) {
        Collected collected;
        ASSERT_EQ(Lirex_SetLogHandler(collect, &collected), 0);
        ASSERT_EQ(Lirex_SetLogLevel(c.level), 0);
        krel::log::write(krel::log::Level::Payload, "dest id: 4\npayload:\n01 02 \n");
        // Tagged as an error but filtered as debug, so the row for LIREX_LOG_ERROR expects it to
        // be dropped while the real error below gets through.
        TraceHook("<ERROR> %s : traced\n", "Here");
        krel::log::print(krel::log::Level::Error, "<ERROR> %d\n", 7);
        // The handler must be gone before this round's Collected is destroyed at the end of the
        // loop body.
        ASSERT_EQ(Lirex_SetLogHandler(nullptr, nullptr), 0);
        EXPECT_EQ(collected.has(LIREX_LOG_PAYLOAD, "01 02 "), c.payload) << c.level;
        EXPECT_EQ(collected.has(LIREX_LOG_DEBUG, "<ERROR> Here : traced"), c.trace) << c.level;
        EXPECT_EQ(collected.has(LIREX_LOG_ERROR, "<ERROR> 7"), c.error) << c.level;
    }
    EXPECT_EQ(Lirex_SetLogLevel(-1), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_SetLogLevel(7), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_SetLogLevel(LIREX_LOG_PAYLOAD), 0);
}

// Handlers swapped while other threads log: a handler is never entered
// from two threads at once, and once the swap returns the old one is
// neither running nor called again, so its data may go.
TEST_F(LogOutput, SwapsWhileOtherThreadsLogAreSafe)
{
    // inside counts the threads now in the handler, calls the finished entries. overlapped is set
    // once and never cleared, so one overlap among thousands of calls is still seen at the end.
    struct Counting {
        std::atomic<int> inside{0};
        std::atomic<int> calls{0};
        std::atomic<bool> overlapped{false};
    };
    const auto counting = [](int32_t, const char*, void* user) {
        auto* c = static_cast<Counting*>(user);
        // fetch_add returns the value before the addition: a lone caller gets 0, while a second
        // one entering meanwhile gets 1 and records the overlap.
        if (c->inside.fetch_add(1) != 0)
            c->overlapped = true;
        c->calls.fetch_add(1);
        c->inside.fetch_sub(1);
    };
    ASSERT_EQ(toflib_set_logging_level(0), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Writer 0 logs through the trace hook and the other two write payload text, so both routes
    // compete for the handler. t is captured by value because the loop goes on changing it.
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&stop, t]() {
            while (!stop.load()) {
                if (t == 0)
                    TraceHook("<INFO> %s : tick\n", "writer");
                else
                    krel::log::write(krel::log::Level::Payload, "ret:0\nreply payload:\n00 \n");
            }
        });
    // Each round hands over to the other handler and waits until the new
    // one is called.
    Counting a, b;
    for (int round = 0; round < 40; ++round) {
        Counting& next = round % 2 == 0 ? a : b;
        Counting& previous = round % 2 == 0 ? b : a;
        // Read before the swap, because the writers may call the new handler before the swap has
        // even returned. With 5 calls before, the wait below ends at 6 or more.
        const int before = next.calls.load();
        ASSERT_EQ(Lirex_SetLogHandler(counting, &next), 0);
        // Checked right after the swap, with the writers still running: a swap that did not wait
        // for the old handler could leave it at 1.
        EXPECT_EQ(previous.inside.load(), 0) << "still running after the swap";
        // The old handler's count is frozen here and compared once the new one has been called; a
        // late call to the old one in between would raise it.
        const int previous_calls = previous.calls.load();
        // The time limit turns a handler that is never called into a failed assertion instead of a
        // test that hangs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (next.calls.load() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(next.calls.load(), before) << "round " << round;
        EXPECT_EQ(previous.calls.load(), previous_calls) << "called after it was replaced";
    }
    stop = true;
    for (auto& w : writers)
        w.join();
    // Removed while a and b still exist, since the handler's user pointer refers to one of them.
    ASSERT_EQ(Lirex_SetLogHandler(nullptr, nullptr), 0);
    EXPECT_FALSE(a.overlapped.load());
    EXPECT_FALSE(b.overlapped.load());
}

// A handler that calls back into the library neither deadlocks nor
// recurses: the swap is refused and what it logs is dropped.
TEST_F(LogOutput, AHandlerCallingBackIsRefusedNotDeadlocked)
{
    // Plain integers are enough here, as this test logs from its own thread alone. swap_rc starts
    // at 0, so the failure code expected at the end must come from the call inside the handler.
    struct Seen {
        int calls = 0;
        int32_t swap_rc = 0;
    };
    const auto reentrant = [](int32_t, const char*, void* user) {
        auto* s = static_cast<Seen*>(user);
        ++s->calls;
        // If this reached the handler again, it would call itself without end; the count of 1
        // below shows that it did not.
        krel::log::write(krel::log::Level::Error, "from inside\n");
        s->swap_rc = Lirex_SetLogHandler(nullptr, nullptr);
    };
    Seen seen;
    ASSERT_EQ(Lirex_SetLogHandler(reentrant, &seen), 0);
    krel::log::write(krel::log::Level::Error, "one\n");
    // The same call that is refused inside the handler succeeds here, so the refusal lasts no
    // longer than the handler's run.
    ASSERT_EQ(Lirex_SetLogHandler(nullptr, nullptr), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.swap_rc, LIREX_RC_FAILURE);
}

}  // namespace
