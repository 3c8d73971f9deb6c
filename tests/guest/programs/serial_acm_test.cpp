// The serial link against a real tty driver: an acm gadget on dummy_hcd
// pairs /dev/ttyGS0 (the module's side) with /dev/ttyACMn (cdc-acm, the
// host's side, a tty with modem lines).
#include <fcntl.h>
#include <sys/ioctl.h>
// termios2 (the port uses it too); glibc's <termios.h> cannot be mixed in.
#include <asm/termbits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "sim/serial/stream_face.h"
#include "support/configfs_gadget.h"
#include "support/usbmon_tap.h"

using namespace std::chrono_literals;
using lirex::guest::ConfigfsGadget;
using lirex::guest::UsbmonTap;

namespace {

constexpr unsigned kVendor = KREL_USB_VID;
constexpr unsigned kAcmProduct = 0x0002;

class AcmGadget : public ::testing::Test {
protected:
    void SetUp() override {
        m_gadget = std::make_unique<ConfigfsGadget>("lirex_acm", kVendor, kAcmProduct, "ACM0001");
        m_gadget->addFunction("acm.gs0");
        m_gadget->bind();
        ASSERT_TRUE(lirex::guest::waitForPath("/dev/ttyGS0", 5s));
        for (int i = 0; i < 250 && m_hostPath.empty(); ++i) {
            m_hostPath = lirex::guest::findUsbNode("tty", kVendor, kAcmProduct);
            if (m_hostPath.empty()) usleep(20000);
        }
        ASSERT_FALSE(m_hostPath.empty()) << "cdc-acm did not bind to the gadget";
        ASSERT_TRUE(lirex::guest::waitForPath(m_hostPath, 5s));
    }

    static int openRaw(const std::string& path) {
        // Without O_NONBLOCK the open waits for carrier detect.
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return fd;
        termios2 t{};
        ::ioctl(fd, TCGETS2, &t);
        t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        t.c_oflag &= ~OPOST;
        t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~(CSIZE | PARENB | CBAUD);
        t.c_cflag |= CS8 | CLOCAL | CREAD | B115200;
        t.c_ispeed = t.c_ospeed = 115200;
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 20;
        ::ioctl(fd, TCSETS2, &t);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

    static std::string readSome(int fd, size_t want) {
        std::string got;
        char buffer[256];
        while (got.size() < want) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

    std::unique_ptr<ConfigfsGadget> m_gadget;
    std::string m_hostPath;
};

TEST_F(AcmGadget, CarriesBytesBothWaysAndShowsLineStateOnTheWire) {
    UsbmonTap tap;
    int gadget = openRaw("/dev/ttyGS0");
    ASSERT_GE(gadget, 0);
    int host = openRaw(m_hostPath);
    ASSERT_GE(host, 0);

    const std::string ping = "\x7e\x01ping\x00\xff", pong = "pong\x0d\x0a\x11";
    ASSERT_EQ(::write(host, ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    EXPECT_EQ(readSome(gadget, ping.size()), ping);
    ASSERT_EQ(::write(gadget, pong.data(), pong.size()), static_cast<ssize_t>(pong.size()));
    EXPECT_EQ(readSome(host, pong.size()), pong);

    ::close(host);
    ::close(gadget);
    auto setups = UsbmonTap::controlSetups(tap.drain(300ms));
    for (const auto& s : setups) std::printf("control: %s\n", s.c_str());
    // SET_LINE_CODING 115200 8N1, SET_CONTROL_LINE_STATE with DTR|RTS on
    // open and both dropped on close.
    EXPECT_NE(std::find(setups.begin(), setups.end(), "21 20 0000 0000 0007 00c20100 000008"),
              setups.end());
    EXPECT_NE(std::find(setups.begin(), setups.end(), "21 22 0003 0000 0000"), setups.end());
    ASSERT_FALSE(setups.empty());
    EXPECT_EQ(setups.back(), "21 22 0000 0000 0000");
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The library on the host side, the virtual module on the gadget side.
TEST_F(AcmGadget, LibraryRunsCommandsAndDropsDtrAndRtsOnClose) {
    lirex::limits::test::ScopedShortLimits shortWaits(5, 16);
    LirexSim_Reset();
    int gs = openRaw("/dev/ttyGS0");
    ASSERT_GE(gs, 0);
    int32_t rc = 0;
    auto face = lirex::sim::StreamFace::start(lirex::sim::UniqueFd(gs), lirex::sim::UniqueFd(), &rc);
    ASSERT_TRUE(face) << rc;

    void* lib = nullptr;
    ASSERT_EQ(Lirex_OpenLibrary(&lib), 0);
    // A second descriptor on the host side keeps the tty open across the
    // library's close, so the driver's own hang-up on last close cannot
    // stand in for the port's modem-line drop; it also reads the settings.
    int watch = ::open(m_hostPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(watch, 0);
    UsbmonTap tap;
    void* conn = nullptr;
    Lirex_SerialInfo info{m_hostPath.c_str(), 115200, 0, 2};
    ASSERT_EQ(Lirex_OpenConnectionRs232(lib, info, &conn), 0);

    termios2 t{};
    ASSERT_EQ(::ioctl(watch, TCGETS2, &t), 0);
    EXPECT_EQ(t.c_ospeed, 115200u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << "the link runs 8N1 whatever the stop bits asked";
    int lines = 0;
    ASSERT_EQ(::ioctl(watch, TIOCMGET, &lines), 0);
    EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);

    uint32_t state = 99, fall = 0, rise = 0;
    EXPECT_EQ(Lirex_SetSensingState(conn, 1, 0), 0);
    EXPECT_EQ(Lirex_GetSensingState(conn, &state, 0), 0);
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(Lirex_SetTxFallRise(conn, 7, 12, 1), 0);
    EXPECT_EQ(Lirex_GetTxFallRise(conn, &fall, &rise, 1), 0);
    EXPECT_EQ(fall, 7u);
    EXPECT_EQ(rise, 12u);
    // 9000 bytes: three chunks of up to 4000 each way over the tty.
    std::vector<uint8_t> blob(9000), back(65536);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 13 + 5);
    EXPECT_EQ(Lirex_SetCalData(conn, static_cast<uint32_t>(blob.size()), blob.data()), 0);
    uint32_t size = 0;
    EXPECT_EQ(Lirex_GetCalData(conn, &size, back.data()), 0);
    ASSERT_EQ(size, blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), back.begin()));

    ASSERT_EQ(Lirex_CloseConnection(conn), 0);
    ASSERT_EQ(::ioctl(watch, TIOCMGET, &lines), 0);
    EXPECT_EQ(lines & (TIOCM_DTR | TIOCM_RTS), 0) << "DTR and RTS still up after close";
    auto setups = UsbmonTap::controlSetups(tap.drain(300ms));
    for (const auto& s : setups) std::printf("control: %s\n", s.c_str());
    EXPECT_TRUE(contains(setups, "21 20 0000 0000 0007 00c20100 000008")) << "115200 8N1 on the wire";
    ASSERT_FALSE(setups.empty());
    EXPECT_EQ(setups.back(), "21 22 0000 0000 0000") << "the module sees DTR and RTS drop";
    ::close(watch);

    // Gone from the host side: the module's side is unplugged.
    EXPECT_EQ(Lirex_GetSensingState(conn, &state, 0), -10) << "a closed link still answered";
    EXPECT_EQ(Lirex_CloseLibrary(lib), 0);
    face->stop();
}

// The cable pulled: the ACM device goes away under the open tty, which the
// driver hangs up. The link ends and a command says so within its bound.
TEST_F(AcmGadget, UnplugEndsTheSerialLink) {
    lirex::limits::test::ScopedShortLimits shortWaits(5, 16);
    LirexSim_Reset();
    int32_t rc = 0;
    auto face = lirex::sim::StreamFace::start(lirex::sim::UniqueFd(openRaw("/dev/ttyGS0")),
                                              lirex::sim::UniqueFd(), &rc);
    ASSERT_TRUE(face) << rc;
    void* lib = nullptr;
    ASSERT_EQ(Lirex_OpenLibrary(&lib), 0);
    void* conn = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionRs232(lib, Lirex_SerialInfo{m_hostPath.c_str(), 115200, 0, 1}, &conn), 0);
    uint32_t state = 0;
    ASSERT_EQ(Lirex_GetSensingState(conn, &state, 0), 0);

    m_gadget->unbind();
    std::this_thread::sleep_for(500ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Lirex_GetSensingState(conn, &state, 0), -10);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    Lirex_CloseConnection(conn);
    Lirex_CloseLibrary(lib);
    face->stop();
}

}  // namespace
