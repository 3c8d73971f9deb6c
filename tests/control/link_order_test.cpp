// With links of several kinds open, commands travel over the first in the
// order serial, USB, Bluetooth; closing the library closes all of them.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "module/registry.h"
#include "comm/transport.h"
#include "comm/transport_slots.h"
#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "support/reply_drain.h"

namespace {

class LinkOrder : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        char path[128] = {};
        ASSERT_EQ(LirexSim_OpenSerial(path, sizeof path), 0);
        path_ = path;
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(Lirex_OpenLibrary(&lib_), LIREX_RC_SUCCESS);
    }
    void TearDown() override
    {
        if (lib_ != nullptr) {
            Lirex_CloseLibrary(lib_);
        }
        ::testing::internal::GetCapturedStdout();
        LirexSim_CloseSerial();
        LirexSim_Uninstall();
    }
    lirex::limits::test::ScopedShortLimits limits_{20, 10};
    lirex::test::ScopedReplyDrain drain_{0};
    void* lib_ = nullptr;
    std::string path_;
};

TEST_F(LinkOrder, SerialComesBeforeUsb)
{
    void* usb = nullptr;
    void* serial = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(lib_, {4, "order"}, &usb), LIREX_RC_SUCCESS);
    ASSERT_EQ(Lirex_OpenConnectionRs232(lib_, {path_.c_str(), 115200, 0, 1}, &serial), LIREX_RC_SUCCESS);
    EXPECT_EQ(transport::KrGetActiveHandler(), transport::Slot(transport::LinkKind::Serial));

    uint32_t scale = 0;
    EXPECT_EQ(Lirex_GetDOutBScale(usb, &scale, 0), LIREX_RC_SUCCESS);
    // The handle does not choose the link: with the serial line hung up the
    // command fails although it names the healthy USB connection.
    LirexSim_CloseSerial();
    EXPECT_NE(Lirex_GetDOutBScale(usb, &scale, 0), LIREX_RC_SUCCESS);

    // Without the serial link the USB link carries it.
    EXPECT_EQ(Lirex_CloseConnection(serial), LIREX_RC_SUCCESS);
    EXPECT_EQ(transport::KrGetActiveHandler(), transport::Slot(transport::LinkKind::Usb));
    EXPECT_EQ(Lirex_GetDOutBScale(usb, &scale, 0), LIREX_RC_SUCCESS);
    EXPECT_EQ(scale, 4096u);
}

TEST_F(LinkOrder, ClosingTheLibraryClosesEveryConnection)
{
    void* usb = nullptr;
    void* serial = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(lib_, {4, "all"}, &usb), LIREX_RC_SUCCESS);
    ASSERT_EQ(Lirex_OpenConnectionRs232(lib_, {path_.c_str(), 115200, 0, 1}, &serial), LIREX_RC_SUCCESS);
    ASSERT_EQ(LibraryContext()->connections.size(), 2u);
    EXPECT_EQ(Lirex_CloseLibrary(lib_), LIREX_RC_SUCCESS);
    lib_ = nullptr;
    EXPECT_EQ(transport::KrGetActiveHandler(), nullptr);
    // Everything can be opened again afterwards.
    ASSERT_EQ(Lirex_OpenLibrary(&lib_), LIREX_RC_SUCCESS);
    EXPECT_EQ(Lirex_OpenConnectionUsb(lib_, {4, "all"}, &usb), LIREX_RC_SUCCESS);
}

TEST_F(LinkOrder, ATransactionKeepsItsLinkWhenAnotherOpensMeanwhile)
{
    void* usb = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(lib_, {4, "keep"}, &usb), LIREX_RC_SUCCESS);
    // The payload dump of the command marks the moment its link is chosen.
    struct Sent {
        std::mutex mutex;
        std::condition_variable changed;
        bool sent = false;
    } sent;
    ASSERT_EQ(Lirex_SetLogHandler(
                  [](int32_t level, const char* message, void* user) {
                      auto& s = *static_cast<Sent*>(user);
                      if (level == LIREX_LOG_PAYLOAD && std::strncmp(message, "dest id:", 8) == 0) {
                          std::lock_guard lock(s.mutex);
                          s.sent = true;
                          s.changed.notify_all();
                      }
                  },
                  &sent),
              LIREX_RC_SUCCESS);
    // The reply comes well inside the command's bound (10 waits of 50 ms).
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_DELAY_MS, 200), 0);
    LIREX_RC rc = -100;
    uint32_t scale = 0;
    std::thread command([&] { rc = Lirex_GetDOutBScale(usb, &scale, 0); });
    {
        std::unique_lock lock(sent.mutex);
        ASSERT_TRUE(sent.changed.wait_for(lock, std::chrono::seconds(2), [&] { return sent.sent; }));
    }
    // Serial now comes first for the next command, not for this one: its
    // reply is awaited on the link it was sent over.
    void* serial = nullptr;
    EXPECT_EQ(Lirex_OpenConnectionRs232(lib_, {path_.c_str(), 115200, 0, 1}, &serial), LIREX_RC_SUCCESS);
    command.join();
    Lirex_SetLogHandler(nullptr, nullptr);
    LirexSim_SetFault(LIREX_SIM_FAULT_DELAY_MS, 0);
    EXPECT_EQ(rc, LIREX_RC_SUCCESS);
    EXPECT_EQ(scale, 4096u);
}

}  // namespace
