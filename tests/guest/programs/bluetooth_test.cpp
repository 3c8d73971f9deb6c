// The Bluetooth link through BlueZ: btvirt makes two virtual controllers
// on hci_vhci that reach each other over the air of its emulator. The
// virtual module listens for RFCOMM on one; the library connects from the
// other.
#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>
#include <bluetooth/rfcomm.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "sim/serial/stream_face.h"

// Handed to posix_spawnp so that btvirt inherits the test's environment.
extern char** environ;
using namespace std::chrono_literals;

namespace {

constexpr uint8_t kChannel = 1;  // where the port looks when SDP finds no record

struct Controller {
    int id = -1;
    bdaddr_t address{};
    std::string text;
};

// Brings up the controllers btvirt made and reports them by id.
std::vector<Controller> controllersUp(int hci) {
    std::vector<Controller> found;
    // hci_dev_list_req ends in a flexible array: room for eight entries.
    alignas(hci_dev_list_req) uint8_t storage[sizeof(hci_dev_list_req) + 8 * sizeof(hci_dev_req)] = {};
    auto* request = reinterpret_cast<hci_dev_list_req*>(storage);
    // dev_num goes in as the room in the array and comes back as the number of entries filled in,
    // which bounds the loop below.
    request->dev_num = 8;
    if (::ioctl(hci, HCIGETDEVLIST, request) != 0) return found;
    for (int i = 0; i < request->dev_num; ++i) {
        const int id = request->dev_req[i].dev_id;
        // EALREADY counts as success: SetUp calls this repeatedly, and a controller brought up on
        // an earlier pass must still be reported. One that fails otherwise is left out and gets
        // another chance on the next pass.
        if (::ioctl(hci, HCIDEVUP, id) != 0 && errno != EALREADY) continue;
        hci_dev_info info{};
        info.dev_id = static_cast<uint16_t>(id);
        if (::ioctl(hci, HCIGETDEVINFO, &info) != 0) continue;
        Controller c{id, info.bdaddr, {}};
        // Six hex pairs and five colons make 17 characters, plus the terminating NUL.
        char text[18];
        ba2str(&info.bdaddr, text);
        c.text = text;
        found.push_back(c);
    }
    // The order gives the indexes their meaning: the fixture uses entry 0 as the library's radio
    // and entry 1 as the module's.
    std::sort(found.begin(), found.end(), [](const Controller& a, const Controller& b) { return a.id < b.id; });
    return found;
}

class VirtualControllers : public ::testing::Test {
protected:
    void SetUp() override {
        LirexSim_Reset();
        char* argv[] = {const_cast<char*>("btvirt"), const_cast<char*>("-l2"), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/tmp/btvirt.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Must follow the open above: descriptor 2 becomes a copy of what descriptor 1 is at that
        // moment, so both streams reach the log.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = posix_spawnp(&m_btvirt, "btvirt", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0) << "btvirt not found (bluez-test-tools)";

        m_hci = ::socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
        ASSERT_GE(m_hci, 0);
        // btvirt creates its controllers some time after the spawn returns, so they are polled
        // for. Each pass replaces the whole list, so a controller is not counted twice.
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             m_controllers.size() < 2 && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(200ms);
            m_controllers = controllersUp(m_hci);
        }
        ASSERT_EQ(m_controllers.size(), 2u) << "btvirt made no two controllers";
        const Controller& module = m_controllers[1];
        // The module's radio answers pages.
        hci_dev_req scan{static_cast<uint16_t>(module.id), SCAN_PAGE | SCAN_INQUIRY};
        ASSERT_EQ(::ioctl(m_hci, HCISETSCAN, &scan), 0);

        m_listener = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
        ASSERT_GE(m_listener, 0);
        sockaddr_rc local{};
        local.rc_family = AF_BLUETOOTH;
        // Both radios belong to this one host, so the listener is tied to the module's address
        // instead of accepting on either.
        local.rc_bdaddr = module.address;
        local.rc_channel = kChannel;
        ASSERT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(::listen(m_listener, 1), 0);
        // Wakes the acceptor's poll, which has no timeout, when a test ends without a connection.
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        // Started last: the thread reads m_listener and m_stop without a lock, so both must be set
        // and the socket listening by now.
        m_acceptor = std::thread([this] { acceptOne(); });
    }

    // GoogleTest also runs this after a failed assertion in SetUp, so any of the resources may
    // still hold its initial value of -1 or be empty.
    void TearDown() override {
        if (m_stop >= 0) {
            const uint64_t one = 1;
            (void)!::write(m_stop, &one, sizeof one);
        }
        // The join comes before the face is reset and the descriptors are closed, because the
        // thread uses the descriptors and may still be assigning m_face.
        if (m_acceptor.joinable()) m_acceptor.join();
        m_face.reset();
        for (int fd : {m_listener, m_stop, m_hci})
            if (fd >= 0) ::close(fd);
        // btvirt is stopped after the sockets on its controllers are closed, and waitpid keeps it
        // from staying behind as a zombie.
        if (m_btvirt > 0) {
            ::kill(m_btvirt, SIGTERM);
            ::waitpid(m_btvirt, nullptr, 0);
        }
    }

    // Serves the first connection with the virtual module.
    void acceptOne() {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_stop, POLLIN, 0}};
        // A stop request wins even if a connection is waiting at the same moment.
        if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return;
        sockaddr_rc peer{};
        socklen_t length = sizeof peer;
        int client = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (client < 0) return;
        char text[18];
        ba2str(&peer.rc_bdaddr, text);
        // m_peer and m_face are written on this thread without a lock; a test may read them only
        // after joining m_acceptor.
        m_peer = text;
        int32_t rc = 0;
        m_face = lirex::sim::StreamFace::start(lirex::sim::UniqueFd(client), lirex::sim::UniqueFd(), &rc);
    }

    pid_t m_btvirt = -1;
    int m_hci = -1, m_listener = -1, m_stop = -1;
    std::vector<Controller> m_controllers;
    std::thread m_acceptor;
    std::unique_ptr<lirex::sim::StreamFace> m_face;
    std::string m_peer;
};

TEST_F(VirtualControllers, LibraryRunsCommandsOverRfcomm) {
    lirex::limits::test::ScopedShortLimits shortWaits(5, 16);
    void* lib = nullptr;
    ASSERT_EQ(Lirex_OpenLibrary(&lib), 0);
    // The address is plain ASCII, so widening it character by character is enough. The string must
    // outlive the open call, since info holds only a pointer into it.
    const std::wstring address(m_controllers[1].text.begin(), m_controllers[1].text.end());
    int context = 0;
    Lirex_ConnectionInfo info{};
    info.bluetooth = Lirex_BluetoothInfo{address.c_str(), &context};
    void* conn = nullptr;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Lirex_OpenConnection(lib, LIREX_CONNECTION_BLUETOOTH, info, &conn), 0);
    std::printf("connected in %lld ms\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started).count()));
    // Makes m_face and m_peer visible to this thread. TearDown checks joinable(), so joining here
    // does not lead to a second join.
    m_acceptor.join();
    ASSERT_TRUE(m_face) << "the module side accepted nothing";
    // With both radios on the same host, this shows that the link left from controller 0 and
    // really crossed to controller 1.
    EXPECT_EQ(m_peer, m_controllers[0].text) << "connected from the other radio";

    uint32_t state = 0;
    EXPECT_EQ(Lirex_SetSensingState(conn, 1, 1), 0);
    EXPECT_EQ(Lirex_GetSensingState(conn, &state, 1), 0);
    EXPECT_EQ(state, 1u);
    std::vector<uint8_t> blob(9000), back(65536);
    // Gives 7, 38, 69 and so on, modulo 256. As 31 is odd, the pattern repeats only every 256
    // bytes, so lost or shifted data shows up unless the offset is a multiple of 256.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 31 + 7);
    EXPECT_EQ(Lirex_SetCalData(conn, static_cast<uint32_t>(blob.size()), blob.data()), 0);
    uint32_t size = 0;
    EXPECT_EQ(Lirex_GetCalData(conn, &size, back.data()), 0);
    ASSERT_EQ(size, blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), back.begin()));

    // The module hangs up: the reader sees the stream end.
    m_face->stop();
    // Leaves time for the hang-up to arrive, so the next command meets a link that has already
    // ended.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Lirex_GetSensingState(conn, &state, 1), -10);
    Lirex_CloseConnection(conn);
    Lirex_CloseLibrary(lib);
}

}  // namespace
