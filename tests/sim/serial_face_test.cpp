// The serial face over a real pseudo-terminal, reached as a host would: the
// slave opened by path and set raw with termios.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "lirex/lirex_sim.h"
#include "sim_wire.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;

// Drives the simulated module through its serial face as a separate host program would. The
// fixture resets the module and opens the face, which hands back the path of a pseudo-terminal;
// each fixture test opens that path through HostPort, writes command packets and collects the
// replies. The face must be open before a port is made from its path, and teardown closes it
// because only one can be open at a time. The tests cover plain replies, host reconnects, split
// replies, link loss and closing.
constexpr uint8_t kSetSensingState = 0x1B;
constexpr uint8_t kGetSensingState = 0x1C;

class HostPort {
public:
    explicit HostPort(const std::string& path)
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal.
        m_fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0) {
            // Raw mode turns off echo, line buffering and character translation, any of which
            // would hold back or alter binary packets.
            termios t{};
            ::tcgetattr(m_fd, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(m_fd, TCSANOW, &t);
        }
    }
    ~HostPort()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int fd() const { return m_fd; }

    void send(const Bytes& bytes) { ASSERT_EQ(::write(m_fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

    // Reads until `count` packets arrived or the time is up; counts the reads.
    std::vector<WirePacket> receive(size_t count, std::chrono::milliseconds limit = 2000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        reads = 0;
        // All bytes so far are parsed again on every round, so a packet cut across reads counts
        // once its last piece is in. The 50 ms poll slices let the deadline be checked even when
        // nothing arrives.
        while (packets_in(received).size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1 && (p.revents & POLLIN)) {
                uint8_t buffer[4096];
                const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                ++reads;
                received.insert(received.end(), buffer, buffer + n);
            }
        }
        auto packets = packets_in(received);
        // Leftover bytes go too, so the next call starts from an empty buffer.
        received.clear();
        return packets;
    }

    // True when the slave sees the hang-up within the limit.
    bool hung_up(std::chrono::milliseconds limit = 2000ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // poll reports POLLHUP even though only POLLIN was asked for.
            if (::poll(&p, 1, 50) == 1 && (p.revents & POLLHUP)) {
                return true;
            }
            // Pending input is drained, since otherwise poll would return at once on every round.
            // A read error also counts as the hang-up.
            if (p.revents & POLLIN) {
                uint8_t sink[256];
                if (::read(m_fd, sink, sizeof sink) < 0) {
                    return true;
                }
            }
        }
        return false;
    }

    Bytes received;
    int reads = 0;

private:
    int m_fd = -1;
};

class SerialFace : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Reset(), 0);
        char path[64] = {};
        ASSERT_EQ(LirexSim_OpenSerial(path, sizeof path), 0);
        m_path = path;
    }
    void TearDown() override
    {
        LirexSim_CloseSerial();
        LirexSim_Reset();
    }
    std::string m_path;
};

TEST_F(SerialFace, AnswersCommandsOnThePtyAndRefusesASecondFace)
{
    ASSERT_EQ(m_path.rfind("/dev/pts/", 0), 0u) << m_path;
    HostPort host(m_path);
    ASSERT_GE(host.fd(), 0);

    host.send(command_packet(kSetSensingState, Params().u32(1).u8(0).bytes, 5));
    host.send(command_packet(kGetSensingState, Params().u8(0).bytes, 6));
    const auto replies = host.receive(2);
    ASSERT_EQ(replies.size(), 2u);
    // The third byte is 0x40 plus the sequence of the command: 5 gives 0x45 and 6 gives 0x46. The
    // second reply ends with the state just set, 1 in little-endian order.
    EXPECT_EQ(replies[0].payload, (Bytes{0x29, 0x29, 0x45, 0x00}));
    EXPECT_EQ(replies[1].payload, (Bytes{0x29, 0x29, 0x46, 0x00, 1, 0, 0, 0}));

    char other[64];
    EXPECT_EQ(LirexSim_OpenSerial(other, sizeof other), LIREX_RC_ALREADY_OPEN);
}

TEST_F(SerialFace, KeepsServingWhenTheHostClosesAndReopens)
{
    {
        HostPort first(m_path);
        first.send(command_packet(kSetSensingState, Params().u32(1).u8(0).bytes, 1));
        // Waiting for the reply makes sure the command was carried out before the scope closes the
        // port.
        ASSERT_EQ(first.receive(1).size(), 1u);
    }
    HostPort second(m_path);
    second.send(command_packet(kGetSensingState, Params().u8(0).bytes, 2));
    const auto replies = second.receive(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(get_le(replies[0].data(), 0, 4), 1u);
}

TEST_F(SerialFace, SplitReplyArrivesInSeveralReads)
{
    HostPort host(m_path);
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_SPLIT_REPLY, 3), 0);
    host.send(command_packet(kGetSensingState, Params().u8(0).bytes, 9));
    const auto replies = host.receive(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence(), 9);
    // 13 bytes in pieces of 3: five writes, each a read of its own.
    EXPECT_GE(host.reads, 3);
}

TEST_F(SerialFace, LinkLossHangsUpAfterTheCountedCommands)
{
    HostPort host(m_path);
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LINK_LOSS, 2), 0);
    host.send(command_packet(kGetSensingState, Params().u8(0).bytes, 1));
    ASSERT_EQ(host.receive(1).size(), 1u);
    // This check has to wait out its whole limit to pass, hence the short one.
    EXPECT_FALSE(host.hung_up(100ms));

    host.send(command_packet(kGetSensingState, Params().u8(0).bytes, 2));
    EXPECT_EQ(host.receive(1).size(), 1u) << "the last counted command is still answered";
    EXPECT_TRUE(host.hung_up());

    // The lost face no longer counts as serving; the fault fired once.
    char path[64];
    ASSERT_EQ(LirexSim_OpenSerial(path, sizeof path), 0);
    HostPort again(path);
    again.send(command_packet(kGetSensingState, Params().u8(0).bytes, 3));
    EXPECT_EQ(again.receive(1).size(), 1u);
}

TEST_F(SerialFace, CloseHangsUpThePty)
{
    HostPort host(m_path);
    ASSERT_EQ(LirexSim_CloseSerial(), 0);
    EXPECT_TRUE(host.hung_up());
    // Closing a face that is already closed also succeeds.
    EXPECT_EQ(LirexSim_CloseSerial(), 0);
}

// Uses no fixture, because SerialFace would already hold the face open and the last open here has
// to succeed.
TEST(SerialFacePath, RefusesABufferTooSmallForThePath)
{
    // Four bytes cannot hold even the "/dev/pts/" prefix. The null pointer is tried with an ample
    // size, so the pointer alone is the reason for that refusal.
    char tiny[4];
    EXPECT_EQ(LirexSim_OpenSerial(tiny, sizeof tiny), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_OpenSerial(nullptr, 64), LIREX_RC_INVALID_ARG);
    char path[64];
    EXPECT_EQ(LirexSim_OpenSerial(path, sizeof path), 0) << "a refused open leaves no face behind";
    EXPECT_EQ(LirexSim_CloseSerial(), 0);
}

}  // namespace
