// The serial link against a real tty driver: an acm gadget on dummy_hcd
// pairs /dev/ttyGS0 (the module's side) with /dev/ttyACMn (cdc-acm, the
// host's side, a tty with modem lines).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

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
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL;
        cfsetspeed(&t, B115200);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 20;
        tcsetattr(fd, TCSANOW, &t);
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

}  // namespace
