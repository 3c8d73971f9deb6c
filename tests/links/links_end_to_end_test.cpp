// The USB, HID and Bluetooth links end to end: the exported interface, the
// transport, the handler and the ports, reaching the virtual module through
// its link faces.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "support/reply_drain.h"

namespace {

const wchar_t* const kAddress = L"00:1B:DC:4C:00:01";

int entries(const char* directory)
{
    int count = 0;
    if (DIR* d = ::opendir(directory)) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') {
                ++count;
            }
        }
        ::closedir(d);
    }
    return count;
}

struct Resources {
    int descriptors = entries("/proc/self/fd");
    int threads = entries("/proc/self/task");
};

class LinksEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        ASSERT_EQ(Lirex_OpenLibrary(&m_lib), 0);
    }
    void TearDown() override
    {
        if (m_lib != nullptr) {
            EXPECT_EQ(Lirex_CloseLibrary(m_lib), 0);
        }
        LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0);
        LirexSim_Uninstall();
    }

    void* open_usb(const char* key, LIREX_RC expected = 0)
    {
        void* connection = nullptr;
        EXPECT_EQ(Lirex_OpenConnectionUsb(m_lib, Lirex_USBInfo{4, key}, &connection), expected);
        return connection;
    }
    void* open_bluetooth(LIREX_RC expected = 0)
    {
        Lirex_ConnectionInfo info{};
        info.bluetooth.address = kAddress;
        info.bluetooth.context = &m_context;
        void* connection = nullptr;
        EXPECT_EQ(Lirex_OpenConnection(m_lib, LIREX_CONNECTION_BLUETOOTH, info, &connection),
                  expected);
        return connection;
    }
    static void carries_commands(void* connection)
    {
        ASSERT_EQ(Lirex_SetSensingState(connection, 1, 0), 0);
        uint32_t state = 0;
        ASSERT_EQ(Lirex_GetSensingState(connection, &state, 0), 0);
        EXPECT_EQ(state, 1u);
        ASSERT_EQ(Lirex_SetSensingState(connection, 0, 0), 0);
        ASSERT_EQ(Lirex_GetSensingState(connection, &state, 0), 0);
        EXPECT_EQ(state, 0u);
    }

    lirex::limits::test::ScopedShortLimits m_limits{20, 10};
    lirex::test::ScopedReplyDrain m_drain{0};
    void* m_lib = nullptr;
    int m_context = 0;
};

TEST_F(LinksEndToEnd, UsbConnectionCarriesCommandsAndRefusesASecondUsbOpen)
{
    void* usb = open_usb("first");
    ASSERT_NE(usb, nullptr);
    carries_commands(usb);
    open_usb("first", -9);
    open_usb("another key", -9);
    EXPECT_EQ(Lirex_CloseConnection(usb), 0);
}

TEST_F(LinksEndToEnd, WithoutTheBulkFaceUsbFallsBackToHid)
{
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_BULK_FACE, 1), 0);
    void* usb = open_usb("hid");
    ASSERT_NE(usb, nullptr);
    carries_commands(usb);
    EXPECT_EQ(Lirex_CloseConnection(usb), 0);

    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_HID_FACE, 1), 0);
    open_usb("none", -1);
}

TEST_F(LinksEndToEnd, BluetoothConnectionCarriesCommands)
{
    void* bt = open_bluetooth();
    ASSERT_NE(bt, nullptr);
    carries_commands(bt);
    open_bluetooth(-9);
    EXPECT_EQ(Lirex_CloseConnection(bt), 0);

    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_BT_RADIO, 1), 0);
    open_bluetooth(8);
}

TEST_F(LinksEndToEnd, LinkLossEndsTheUsbLinkAndANewOpenWorks)
{
    void* usb = open_usb("lossy");
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LINK_LOSS, 1), 0);
    uint32_t state = 7;
    EXPECT_EQ(Lirex_GetSensingState(usb, &state, 0), 0);  // the reply before the drop
    EXPECT_NE(Lirex_GetSensingState(usb, &state, 0), 0);
    EXPECT_EQ(Lirex_CloseConnection(usb), 0);
    usb = open_usb("again");
    carries_commands(usb);
    EXPECT_EQ(Lirex_CloseConnection(usb), 0);
}

// An unplug ends the connection with -10, and its key opens again without
// the application closing it first. The old handle stays harmless: its
// commands keep ending with -10 rather than reaching the new link, and its
// close is safe (on HID it is left to the library's close).
TEST_F(LinksEndToEnd, ALostLinkEndsItsConnectionAndItsKeyOpensAgain)
{
    for (const bool hid : {false, true}) {
        SCOPED_TRACE(hid ? "hid" : "bulk");
        ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_BULK_FACE, hid ? 1 : 0), 0);
        void* lost = open_usb("module");
        ASSERT_NE(lost, nullptr);
        ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LINK_LOSS, 1), 0);
        uint32_t state = 7;
        ASSERT_EQ(Lirex_GetSensingState(lost, &state, 0), 0);  // the reply before the drop
        EXPECT_EQ(Lirex_GetSensingState(lost, &state, 0), LIREX_RC_NOT_CONNECTED);

        void* again = open_usb("module");
        ASSERT_NE(again, nullptr);
        EXPECT_NE(again, lost);
        carries_commands(again);
        EXPECT_EQ(Lirex_SetSensingState(lost, 1, 0), LIREX_RC_NOT_CONNECTED);
        ASSERT_EQ(Lirex_GetSensingState(again, &state, 0), 0);
        EXPECT_EQ(state, 0u) << "a command of the old handle reached the new link";
        if (!hid) {
            EXPECT_EQ(Lirex_CloseConnection(lost), 0);
            EXPECT_EQ(Lirex_CloseConnection(lost), LIREX_RC_NOT_CONNECTED);
        }
        carries_commands(again);
        EXPECT_EQ(Lirex_CloseConnection(again), 0);
    }
}

// Every open and close gives back what it took: descriptors, reader
// threads, the faces' service threads, transfers.
TEST_F(LinksEndToEnd, OpenCloseCyclesLeaveNothingBehind)
{
    const auto cycle = [&](int kind) {
        void* connection = kind == 2 ? open_bluetooth() : open_usb("cycle");
        ASSERT_NE(connection, nullptr);
        ASSERT_EQ(Lirex_CloseConnection(connection), 0);
    };
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind == 0 ? "bulk" : kind == 1 ? "hid" : "bluetooth");
        LirexSim_SetFault(LIREX_SIM_FAULT_NO_BULK_FACE, kind == 1 ? 1 : 0);
        cycle(kind);  // first-use allocations are not leaks
        // The RFCOMM face keeps a finished link until the next connect finds
        // its service ended, and under load that can be a few links late:
        // the faces' own leftovers are ended before each count, so only the
        // library's are measured.
        const auto end_face_links = [] {
            ASSERT_EQ(LirexSim_Uninstall(), 0);
            ASSERT_EQ(LirexSim_Install(), 0);
        };
        end_face_links();
        const Resources before;
        for (int i = 0; i < 200; ++i) {
            cycle(kind);
            if (HasFatalFailure()) {
                return;
            }
        }
        end_face_links();
        // A face's service thread ends when it sees the host hang up, so
        // the warm-up's may still have been counted in `before`.
        Resources after;
        for (int wait = 0; wait < 300 && (after.descriptors > before.descriptors ||
                                          after.threads > before.threads);
             ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            after = Resources();
        }
        EXPECT_LE(after.descriptors, before.descriptors);
        EXPECT_LE(after.threads, before.threads);
    }
}

}  // namespace
