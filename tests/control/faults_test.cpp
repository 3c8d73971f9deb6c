// A misbehaving module: every call returns within its bound with its code,
// and the next command on a healthy link succeeds.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "lirex/toflib.h"

#include "module/registry.h"
#include "control_fixture.h"

namespace {

using Faults = ControlLink;
using Clock = std::chrono::steady_clock;

TEST_F(Faults, DamagedStreamsStillDeliverTheReply)
{
    struct Case {
        int fault;
        int value;
    };
    for (const auto& c : {Case{LIREX_SIM_FAULT_SPLIT_REPLY, 1}, Case{LIREX_SIM_FAULT_UNSOLICITED, 1}}) {
        ASSERT_EQ(LirexSim_SetFault(c.fault, c.value), 0);
        uint32_t scale = 0;
        EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS) << "fault " << c.fault;
        EXPECT_EQ(scale, 4096u) << "fault " << c.fault;
        LirexSim_SetFault(c.fault, 0);
    }
}

TEST_F(Faults, GarbageBeforeAReplyCostsNothing)
{
    // The parser finds its way past the noise to the reply's marker.
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_GARBAGE, 17), 0);
    uint32_t scale = 0;
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS);
    EXPECT_EQ(scale, 4096u);
    LirexSim_SetFault(LIREX_SIM_FAULT_GARBAGE, 0);
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS);
    EXPECT_EQ(scale, 4096u);
}

TEST_F(Faults, ABadChecksumIsDroppedAndTimesOut)
{
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_BAD_CHECKSUM, 1), 0);
    uint32_t scale = 0;
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_TIMEOUT);
    LirexSim_SetFault(LIREX_SIM_FAULT_BAD_CHECKSUM, 0);
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS);
}

TEST_F(Faults, AnOversizedReplyDoesNotWedgeTheQueue)
{
    // The result stays the reply queue's -6, but the trace says whose
    // fault it is.
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> text;
    } lines;
    ASSERT_EQ(Lirex_SetLogHandler(
                  [](int32_t, const char* message, void* user) {
                      auto& l = *static_cast<Lines*>(user);
                      std::lock_guard lock(l.mutex);
                      l.text.emplace_back(message);
                  },
                  &lines),
              LIREX_RC_SUCCESS);
    ASSERT_EQ(toflib_set_logging_level(0), 0);
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_OVERSIZED_REPLY, 5000), 0);
    uint32_t scale = 0;
    const LIREX_RC rc = Lirex_GetDOutBScale(conn_, &scale, 0);
    toflib_set_logging_level(2);
    Lirex_SetLogHandler(nullptr, nullptr);
    EXPECT_EQ(rc, LIREX_RC_INVALID_ARG);
    const bool traced = std::any_of(lines.text.begin(), lines.text.end(), [](const std::string& line) {
        return line.find("GetReply :The module's reply does not fit the 4096-byte reply buffer") != std::string::npos;
    });
    EXPECT_TRUE(traced);

    LirexSim_SetFault(LIREX_SIM_FAULT_OVERSIZED_REPLY, 0);
    // The drain before this command discards the reply that did not fit.
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS);
    EXPECT_EQ(scale, 4096u);
}

TEST_F(Faults, LinkLossEndsTheTransactionWithinItsBound)
{
    // The module takes the command, never answers, and hangs up: the
    // waiting command learns at once that no reply can come.
    // Queue waits far longer than the bounds below: only the link's end
    // can end these calls in time.
    lirex::limits::time_limits().queue_wait_ms = 4000;
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_SILENCE, 1), 0);
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LINK_LOSS, 1), 0);
    uint32_t scale = 0;
    auto start = Clock::now();
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_NOT_CONNECTED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // The next command fails at once, without a drain waiting for a reply
    // the dead line cannot bring.
    start = Clock::now();
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_NOT_CONNECTED);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    lirex::limits::time_limits().queue_wait_ms = 50;

    // A healthy link works again.
    LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0);
    EXPECT_EQ(Lirex_CloseConnection(conn_), LIREX_RC_SUCCESS);
    LirexSim_CloseSerial();
    char path[128] = {};
    ASSERT_EQ(LirexSim_OpenSerial(path, sizeof path), 0);
    ASSERT_EQ(Lirex_OpenConnectionRs232(lib_, {path, 115200, 0, 1}, &conn_), LIREX_RC_SUCCESS);
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS);
}

TEST_F(Faults, ConnectionTable)
{
    void* again = nullptr;
    // Same key twice.
    EXPECT_EQ(Lirex_OpenConnectionRs232(lib_, {ptyPath_.c_str(), 115200, 2, 2}, &again), LIREX_RC_ALREADY_OPEN);
    // Another port while a serial link is open: refused by the transport.
    EXPECT_EQ(Lirex_OpenConnectionRs232(lib_, {"/dev/ptmx", 115200, 0, 1}, &again), LIREX_RC_ALREADY_OPEN);
    EXPECT_EQ(LibraryContext()->connections.size(), 1u);

    EXPECT_EQ(Lirex_CloseConnection(conn_), LIREX_RC_SUCCESS);
    EXPECT_EQ(Lirex_CloseConnection(conn_), LIREX_RC_NOT_CONNECTED);
    // Close, then reopen with the same key.
    ASSERT_EQ(Lirex_OpenConnectionRs232(lib_, {ptyPath_.c_str(), 115200, 1, 2}, &conn_), LIREX_RC_SUCCESS);
    uint32_t scale = 0;
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS);
    // The library's close closes every connection.
    EXPECT_EQ(Lirex_CloseLibrary(lib_), LIREX_RC_SUCCESS);
    lib_ = nullptr;
    EXPECT_EQ(LibraryContext(), nullptr);
}

}  // namespace
