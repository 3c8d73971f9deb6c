// The virtual module's report face on a SOCK_SEQPACKET socketpair, which
// keeps report boundaries the way a HID gadget's device does.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lirex/lirex_sim.h"
#include "sim/fd/report_face.h"
#include "sim_wire.h"

using namespace std::chrono_literals;
using lirex::sim::ReportFace;
using lirex::sim::UniqueFd;

namespace {

// Runs the report face on one end of a socket pair while the test plays the host on the other.
// Commands are cut into fixed 64-byte reports padded with zeros, and the replies are joined back
// into one byte stream in which packets are looked for at any position. The fixture resets the
// module, starts the face with its end of the pair and keeps the other end open for the test. The
// tests cover refused arguments, packets that span reports, and the end of service after a link
// loss.
constexpr size_t kReport = 64;
constexpr uint8_t kGetSensingState = 0x1C, kGetCal = 0x28;

class ReportFaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        LirexSim_Reset();
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        m_host = UniqueFd(fds[0]);
        // Starts at a value other than 0, so the check below proves that start() wrote the result.
        int32_t rc = 1;
        m_face = ReportFace::start(UniqueFd(fds[1]), kReport, &rc);
        ASSERT_TRUE(m_face);
        EXPECT_EQ(rc, 0);
    }
    void TearDown() override {
        // The face goes before the module is reset, so the reset does not happen under a face that
        // is still there.
        m_face.reset();
        LirexSim_Reset();
    }

    // Sends bytes as zero-padded reports, as the host's HID port does.
    void sendReports(const simtest::Bytes& bytes) {
        // 70 bytes, for example, become two reports: one of 64, and one with the last 6 followed
        // by 58 zeros.
        for (size_t at = 0; at < bytes.size(); at += kReport) {
            simtest::Bytes report(kReport, 0);
            std::copy(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + kReport), report.begin());
            ASSERT_EQ(::send(m_host.get(), report.data(), report.size(), 0), static_cast<ssize_t>(kReport));
        }
    }

    // Reports received until one whole packet is in them; each report's size
    // is checked as it comes.
    simtest::Bytes receiveUntilPacket() {
        simtest::Bytes stream;
        for (auto deadline = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < deadline;) {
            pollfd p{m_host.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            // Twice the report size, so a report that is too long shows up as a larger count
            // instead of being cut to 64 bytes unnoticed.
            uint8_t report[2 * kReport];
            const ssize_t n = ::recv(m_host.get(), report, sizeof report, 0);
            if (n <= 0) break;
            EXPECT_EQ(n, static_cast<ssize_t>(kReport)) << "a reply report of another size";
            stream.insert(stream.end(), report, report + n);
            if (!simtest::packets_in(stream).empty()) break;
        }
        return stream;
    }

    UniqueFd m_host;
    std::unique_ptr<ReportFace> m_face;
};

TEST_F(ReportFaceTest, RefusesBadArguments) {
    int32_t rc = 0;
    EXPECT_FALSE(ReportFace::start(UniqueFd(), kReport, &rc));
    EXPECT_EQ(rc, -6);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // Owns the other end of the pair, so it is closed when the test ends.
    UniqueFd keep(fds[0]);
    EXPECT_FALSE(ReportFace::start(UniqueFd(fds[1]), 0, &rc));
    EXPECT_EQ(rc, -6);
}

TEST_F(ReportFaceTest, RepliesInPaddedReportsToACommandSpanningReports) {
    // Two commands: the second starts inside the first's last report, so
    // the parser has to skip padding and find packets anywhere.
    auto first = simtest::command_packet(kGetSensingState, simtest::Params().u8(0).bytes, 3);
    auto second = simtest::command_packet(kGetCal, simtest::Params().u32(0).u32(200).bytes, 4);
    // With 60 zeros in front, only 4 bytes of the packet fit into the first report, so even its
    // 5-byte header is split.
    simtest::Bytes bytes(60, 0);  // leading padding pushes `first` across a report boundary
    bytes.insert(bytes.end(), first.begin(), first.end());
    sendReports(bytes);
    auto stream = receiveUntilPacket();
    auto replies = simtest::packets_in(stream);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence(), 3);
    // Header, payload and checksum: an 8-byte payload at offset 0 ends at 14, which leaves 50
    // padding bytes in a single report.
    const size_t end = replies[0].offset + 5 + replies[0].payload.size() + 1;
    EXPECT_TRUE(std::all_of(stream.begin() + end, stream.end(), [](uint8_t b) { return b == 0; }))
        << "the last report is padded with zeros";

    sendReports(second);
    stream = receiveUntilPacket();
    replies = simtest::packets_in(stream);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence(), 4);
    EXPECT_EQ(replies[0].data().size(), 4u + 200u);
    // With 4 payload bytes ahead of the 204 of data, the packet takes at least 5 + 208 + 1 = 214
    // bytes. Three reports hold only 192, so a fourth is needed.
    EXPECT_GE(stream.size(), 4 * kReport) << "a 200-byte chunk takes several reports";
}

TEST_F(ReportFaceTest, LinkLossClosesTheDeviceAfterTheReply) {
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LINK_LOSS, 1), 0);
    sendReports(simtest::command_packet(kGetSensingState, simtest::Params().u8(0).bytes, 8));
    auto replies = simtest::packets_in(receiveUntilPacket());
    ASSERT_EQ(replies.size(), 1u) << "the reply still goes out";
    // The reply goes out before the face stops, so having it does not mean the face is done. The
    // loop allows about a second for that.
    for (int i = 0; i < 100 && m_face->serving(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(m_face->serving());
    uint8_t byte;
    // A result of 0 means the other end is closed. If it were still open with nothing to read, the
    // call would return -1 at once because of MSG_DONTWAIT.
    EXPECT_EQ(::recv(m_host.get(), &byte, 1, MSG_DONTWAIT), 0) << "the device was not closed";
    const auto started = std::chrono::steady_clock::now();
    // stop() must also return promptly when the face has already ended by itself.
    m_face->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
