/*
 * Drives a real CSPort over a pseudo-terminal, with no hardware: bytes written to the master come
 * out of ReadPort, and bytes given to WritePort are read back from the master. Line settings are
 * checked twice, in the flags that LineFlags computes and in what the terminal reports after
 * OpenPort. The blocking tests run ReadPort on a second thread and end it from the first by a
 * cancel or a hang-up. Results are told apart by code: 0 for success, -4 for a time-out, -6 for a
 * bad argument, -9 for a port already open, -10 for a port that is closed, cancelled or lost.
 */
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "comm/LrcpPacket.h"
#include "platform/time_limits_test_seam.h"
#include "ports/CSPort.h"
#include "support/blocked_thread.h"
#include "pty.h"

using namespace std::chrono_literals;

namespace {

// Compared with LineState::baudCode: this value in the CBAUD bits tells the kernel to take the
// speed from ospeed instead of from a Bxxx code. It is spelled out because glibc's termios.h does
// not define BOTHER and the kernel header that does clashes with it.
constexpr uint32_t kBother = 0010000;

// The directory iterator holds a descriptor of its own while it counts, so the result is one too
// high. Compare two results with each other; the extra one cancels out.
size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A module packet with an arbitrary header byte 3 and 4 and `payloadLen`
// payload bytes, as raw wire bytes (the port does not check them).
std::vector<uint8_t> Frame(std::vector<uint8_t> header, size_t rest)
{
    // The filler runs 1, 14, 27 and so on, wrapping at 256 (i = 20 gives 261, stored as 5). As 13
    // is odd, no value repeats within 256 bytes, so a lost or swapped byte shows in a comparison.
    for (size_t i = 0; i < rest; ++i) {
        header.push_back(static_cast<uint8_t>(i * 13 + 1));
    }
    return header;
}

struct ReadResult {
    int32_t rc;
    std::vector<uint8_t> bytes;
};

// Makes exactly one ReadPort call, which may return only part of what was sent; `size` is the
// capacity offered to it.
ReadResult ReadOne(CSPort& port, uint32_t size = lrcp::kMaxPacketBytes)
{
    std::vector<uint8_t> buffer(size);
    int32_t length = -1;
    const int32_t rc = port.ReadPort(buffer.data(), &length, &size);
    // The length counts only on success; after an error the result holds no bytes, whatever the
    // port left in `length`.
    buffer.resize(rc == 0 ? static_cast<size_t>(length) : 0);
    return {rc, buffer};
}

// Members are destroyed in reverse order: the port goes first, while its terminal still exists,
// and the short limits stay in force until both are gone.
class SerialPortTest : public testing::Test {
protected:
    void Open(int32_t baud = 115200, char parity = 'n', int32_t bits = 8, float stop = 1.0f)
    {
        ASSERT_EQ(port.OpenPort(pty.SlavePath().c_str(), baud, parity, bits, stop), 0);
    }

    lirex::limits::test::ScopedShortLimits limits{20};  // read 250 ms, write 150 ms
    Pty pty;
    CSPort port;
};

TEST_F(SerialPortTest, AcceptedLineSettingsReachTheTerminal)
{
    struct Case {
        int32_t baud;
        char parity;
        int32_t bits;
        float stop;
        uint32_t parityFlags;
        uint32_t size;
        bool twoStop;
    };
    const Case cases[] = {
        {9600, 'n', 8, 1.0f, 0, CS8, false},
        {110, 'N', 7, 2.0f, 0, CS7, true},
        {115200, 'E', 8, 1.0f, PARENB, CS8, false},
        {57600, 'e', 6, 2.0f, PARENB, CS6, true},
        {19200, 'O', 7, 1.0f, PARENB | PARODD, CS7, false},
        {38400, 'M', 8, 1.0f, PARENB | PARODD | CMSPAR, CS8, false},
        {4800, 's', 8, 1.0f, PARENB | CMSPAR, CS8, false},
        {300, 'n', 5, 1.5f, 0, CS5, true},  // 1.5 stop bits: CSTOPB at 5 data bits
        {600, 'n', 5, 1.0f, 0, CS5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << c.parity << c.bits << " " << c.stop);
        uint32_t flags = 0;
        ASSERT_EQ(CSPort::LineFlags(c.baud, c.parity, c.bits, c.stop, &flags), 0);
        EXPECT_EQ(flags & (PARENB | PARODD | CMSPAR), c.parityFlags);
        EXPECT_EQ(flags & CSIZE, c.size);
        EXPECT_EQ((flags & CSTOPB) != 0, c.twoStop);

        // A fresh port for each case, because OpenPort on an open one is refused with -9.
        CSPort p;
        ASSERT_EQ(p.OpenPort(pty.SlavePath().c_str(), c.baud, c.parity, c.bits, c.stop), 0);
        // The pty driver forces CS8 and clears PARENB on every change; the
        // other bits show what the port asked for.
        const LineState line = ReadLineState(pty.Master());
        EXPECT_EQ(line.cflag & (PARODD | CMSPAR), c.parityFlags & (PARODD | CMSPAR));
        EXPECT_EQ((line.cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ(line.iflag & INPCK, 0u) << "parity is never checked on input";
        // CLOCAL makes the terminal ignore the carrier line, and CREAD turns the receiver on.
        EXPECT_EQ(line.cflag & (CLOCAL | CREAD), uint32_t(CLOCAL | CREAD));
        EXPECT_EQ(line.cflag & CRTSCTS, 0u);
        // With software flow control on, the bytes 0x11 and 0x13 inside a binary packet would be
        // taken as start and stop signals instead of data.
        EXPECT_EQ(line.iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(line.ospeed, uint32_t(c.baud));
        EXPECT_EQ(p.ClosePort(), 0);
    }
}

TEST_F(SerialPortTest, RatesWithoutATermiosCodeUseBother)
{
    // The last three rates have a termios code and must keep it; the first four have none. In both
    // groups ospeed has to read back as the plain number, so 14400 gives kBother and 14400.
    const std::pair<int32_t, uint32_t> rates[] = {
        {14400, kBother}, {56000, kBother}, {128000, kBother}, {256000, kBother},
        {1200, B1200},    {2400, B2400},    {115200, B115200},
    };
    for (const auto& [baud, code] : rates) {
        SCOPED_TRACE(baud);
        CSPort p;
        ASSERT_EQ(p.OpenPort(pty.SlavePath().c_str(), baud, 'n', 8, 1.0f), 0);
        const LineState line = ReadLineState(pty.Master());
        EXPECT_EQ(line.baudCode, code);
        EXPECT_EQ(line.ospeed, uint32_t(baud));
    }
}

TEST_F(SerialPortTest, RefusedLineSettingsCloseTheDeviceAgain)
{
    struct Case {
        int32_t baud;
        char parity;
        int32_t bits;
        float stop;
        int32_t rc;
    };
    // A value that is not accepted at all gives -6, such as 1.25 stop bits or 9 data bits. Values
    // that are fine alone but not together give -1: 2 stop bits with 5 data bits, or 1.5 with 6, 7
    // or 8.
    const Case cases[] = {
        {115201, 'n', 8, 1.0f, -6}, {0, 'n', 8, 1.0f, -6},    {9600, 'x', 8, 1.0f, -6},
        {9600, 'n', 8, 1.25f, -6},  {9600, 'n', 8, 0.0f, -6},  {9600, 'n', 4, 1.0f, -6},
        {9600, 'n', 9, 1.0f, -6},   {9600, 'n', 5, 2.0f, -1},  {9600, 'n', 8, 1.5f, -1},
        {9600, 'n', 6, 1.5f, -1},   {9600, 'n', 7, 1.5f, -1},
        // The first failing check decides: a bad rate wins over a bad combination.
        {115201, 'n', 5, 2.0f, -6},
    };
    const size_t before = OpenDescriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " " << c.parity << c.bits << " " << c.stop);
        uint32_t flags = 0;
        EXPECT_EQ(CSPort::LineFlags(c.baud, c.parity, c.bits, c.stop, &flags), c.rc);
        CSPort p;
        EXPECT_EQ(p.OpenPort(pty.SlavePath().c_str(), c.baud, c.parity, c.bits, c.stop), c.rc);
        // Counted while `p` is still alive, so the descriptor must have been closed by the failing
        // OpenPort itself, not by the destructor.
        EXPECT_EQ(OpenDescriptors(), before);
        uint8_t byte = 0;
        EXPECT_EQ(p.WritePort(&byte, 1), -10) << "the port stays closed";
    }
}

TEST_F(SerialPortTest, OpenArgumentsAndDevices)
{
    EXPECT_EQ(port.OpenPort(nullptr, 9600, 'n', 8, 1.0f), -6);
    EXPECT_EQ(port.OpenPort("/dev/does-not-exist", 9600, 'n', 8, 1.0f), -10);
    EXPECT_EQ(port.OpenPort("/dev/null", 9600, 'n', 8, 1.0f), 4) << "not a terminal";
    // The same object has just been refused three times, so this also shows that a failed open
    // leaves the port ready for another.
    Open();
    EXPECT_EQ(port.OpenPort(pty.SlavePath().c_str(), 9600, 'n', 8, 1.0f), -9);
    // Still open and working after the refused second open.
    pty.Write({0xC0, 0x02, 0x00, 0x10, 0x00, 0xEE});
    EXPECT_EQ(ReadOne(port).bytes.size(), 6u);
}

TEST_F(SerialPortTest, ReadsHandOverWhatHasArrivedWithoutFraming)
{
    Open();
    // A stray byte, then a packet: the port does not take the stray byte
    // for a header, it hands over the bytes as they stand.
    const auto packet = Frame({0xC0, 0x02, 0x00, 0x10, 0x20}, 33);
    std::vector<uint8_t> sent{0x7F};
    sent.insert(sent.end(), packet.begin(), packet.end());
    pty.Write(sent);
    std::vector<uint8_t> got;
    // The 39 bytes may arrive in several pieces, so reads are joined until all are there. An empty
    // success would keep the loop from advancing, hence the check on it.
    while (got.size() < sent.size()) {
        const ReadResult r = ReadOne(port);
        ASSERT_EQ(r.rc, 0);
        ASSERT_FALSE(r.bytes.empty());
        got.insert(got.end(), r.bytes.begin(), r.bytes.end());
    }
    EXPECT_EQ(got, sent);

    // A buffer smaller than what arrived takes what fits; the rest waits.
    pty.Write({1, 2, 3, 4, 5, 6});
    const ReadResult first = ReadOne(port, 4);
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(first.bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(ReadOne(port).bytes, (std::vector<uint8_t>{5, 6}));
}

TEST_F(SerialPortTest, ReadArgumentsAreChecked)
{
    Open();
    std::vector<uint8_t> buffer(16);
    int32_t length = 0;
    const uint32_t size = 16;
    const uint32_t none = 0;
    // The port is open here, so a closed port cannot be the cause of these refusals.
    EXPECT_EQ(port.ReadPort(nullptr, &length, &size), -6);
    EXPECT_EQ(port.ReadPort(buffer.data(), nullptr, &size), -6);
    EXPECT_EQ(port.ReadPort(buffer.data(), &length, nullptr), -6);
    EXPECT_EQ(port.ReadPort(buffer.data(), &length, &none), -6);
}

TEST_F(SerialPortTest, AQuietLineTimesOut)
{
    Open();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReadOne(port).rc, -4);
    // The read limit is 250 ms; the 10 ms of slack allows for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 240ms);
}

TEST_F(SerialPortTest, CancelReadEndsABlockedReadAtOnce)
{
    // Raised well past the 15 s wait below, so that a read ending in time was ended by the cancel
    // and not by its own limit.
    lirex::limits::time_limits().serial_read_ms = 20000;
    Open();
    std::atomic<pid_t> reader_tid{0};
    auto reader = std::async(std::launch::async, [&] {
        reader_tid = lirex::test::current_thread_id();
        const auto start = std::chrono::steady_clock::now();
        const int32_t rc = ReadOne(port).rc;
        return std::make_pair(rc, std::chrono::steady_clock::now() - start);
    });
    // Cancelling before the reader blocks would test only the later-read case at the end, not the
    // waking of a read under way.
    ASSERT_TRUE(lirex::test::thread_blocks_soon(reader_tid));
    const auto cancelled = std::chrono::steady_clock::now();
    port.CancelRead();
    ASSERT_EQ(reader.wait_for(15s), std::future_status::ready);
    const auto [rc, took] = reader.get();
    EXPECT_EQ(rc, -10);
    // Long before the read's own 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 15s);
    // Cancelled means done reading: a later read returns at once as well.
    EXPECT_EQ(ReadOne(port).rc, -10);
    // A cancelled port still counts as open, so it has to be closed and the close succeeds.
    EXPECT_EQ(port.ClosePort(), 0);
}

TEST_F(SerialPortTest, ALostLineEndsReadsAndWrites)
{
    lirex::limits::time_limits().serial_read_ms = 20000;
    Open();
    std::atomic<pid_t> reader_tid{0};
    auto reader = std::async(std::launch::async, [&] {
        reader_tid = lirex::test::current_thread_id();
        return ReadOne(port).rc;
    });
    ASSERT_TRUE(lirex::test::thread_blocks_soon(reader_tid));
    // Closing the master hangs up the slave. The blocked read must report -10 for the lost line,
    // not the -4 of a quiet one.
    pty.CloseMaster();
    ASSERT_EQ(reader.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(reader.get(), -10);
    const uint8_t byte = 0x55;
    EXPECT_EQ(port.WritePort(&byte, 1), -10);
}

TEST_F(SerialPortTest, WritesReachTheLineAndTimeOutWhenItStalls)
{
    const uint8_t byte = 0;
    EXPECT_EQ(port.WritePort(&byte, 1), -10) << "closed";
    Open();
    EXPECT_EQ(port.WritePort(nullptr, 4), -6);
    EXPECT_EQ(port.WritePort(&byte, 0), -6);

    const std::vector<uint8_t> packet{0xC0, 0x00, 0x02, 0x10, 0x05, 0x29, 0x29, 0x01, 0x1C, 0x00, 0x7A};
    EXPECT_EQ(port.WritePort(packet.data(), static_cast<uint32_t>(packet.size())), 0);
    EXPECT_EQ(pty.Read(packet.size()), packet);

    // Nobody reads the master: the pty's buffers fill and the write stalls.
    const std::vector<uint8_t> big(1 << 20, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    // One MiB is far more than a pty buffers, so the write cannot finish and has to give up at its
    // 150 ms limit.
    EXPECT_EQ(port.WritePort(big.data(), static_cast<uint32_t>(big.size())), -4);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 2s);
}

TEST_F(SerialPortTest, CloseToleratesAPtyWithoutModemLines)
{
    Open();
    // A pty refuses the modem-line ioctls with ENOTTY; that is no error.
    EXPECT_EQ(port.DropModemLines(), 0);
    EXPECT_EQ(port.ClosePort(), 0);
    EXPECT_EQ(port.ClosePort(), -1) << "nothing left to close";
    // Closed for good: the exclusive claim went with it, so it opens again.
    Open();
}

}  // namespace
