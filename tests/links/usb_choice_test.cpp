// Which USB module the USB link opens, by serial number, and what the open
// one reports of itself, over the virtual module's bulk and HID faces.

#include <gtest/gtest.h>

#include <string>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"

namespace {

// Works on one library handle, m_lib, that SetUp opens over a freshly reset virtual module. The
// serial number, reply drain and fault setters take no handle, so TearDown has to put them back.
class UsbChoice : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Install(), 0);
        ASSERT_EQ(LirexSim_Reset(), 0);
        ASSERT_EQ(Lirex_SetReplyDrain(0), 0);
        ASSERT_EQ(Lirex_OpenLibrary(&m_lib), 0);
    }
    // GoogleTest runs this even after a failed ASSERT in SetUp, so m_lib can still be null here.
    void TearDown() override
    {
        Lirex_SetUsbSerialNumber(nullptr);
        if (m_lib != nullptr) {
            EXPECT_EQ(Lirex_CloseLibrary(m_lib), 0);
        }
        Lirex_SetReplyDrain(1000);
        LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0);
        LirexSim_Uninstall();
    }

    LIREX_RC open_usb(void** connection) { return Lirex_OpenConnectionUsb(m_lib, Lirex_USBInfo{4, "choice"}, connection); }

    lirex::limits::test::ScopedShortLimits m_limits;
    void* m_lib = nullptr;
};

TEST_F(UsbChoice, TheOpenLinkReportsItsIdentityUntilItCloses)
{
    Lirex_UsbIdentity identity{};
    EXPECT_EQ(Lirex_GetUsbIdentity(&identity), LIREX_RC_NOT_CONNECTED) << "the startup link is closed again";
    EXPECT_EQ(Lirex_GetUsbIdentity(nullptr), LIREX_RC_INVALID_ARG);
    // The first pass sets the fault to 0 and uses the bulk face; the second sets it to 1, which
    // leaves the HID face to open.
    for (const bool hid : {false, true}) {
        SCOPED_TRACE(hid ? "HID face" : "bulk face");
        ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_BULK_FACE, hid ? 1 : 0), 0);
        void* link = nullptr;
        ASSERT_EQ(open_usb(&link), 0);
        ASSERT_EQ(Lirex_GetUsbIdentity(&identity), 0);
        // Over HID only the serial number is known; the other two texts come back empty, not as an
        // error.
        EXPECT_STREQ(identity.manufacturer, hid ? "" : "KREL");
        EXPECT_STREQ(identity.product, hid ? "" : "Lirex ToF module");
        EXPECT_STREQ(identity.serial, "LXV-0001");
        ASSERT_EQ(Lirex_CloseConnection(link), 0);
        EXPECT_EQ(Lirex_GetUsbIdentity(&identity), LIREX_RC_NOT_CONNECTED);
    }
}

TEST_F(UsbChoice, OnlyTheModuleWithTheSerialNumberAskedForOpens)
{
    for (const bool hid : {false, true}) {
        SCOPED_TRACE(hid ? "HID face" : "bulk face");
        ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_BULK_FACE, hid ? 1 : 0), 0);
        void* link = nullptr;
        // The virtual module is LXV-0001, so this number matches nothing and the open has to fail.
        ASSERT_EQ(Lirex_SetUsbSerialNumber("LXV-0002"), 0);
        EXPECT_NE(open_usb(&link), 0);
        Lirex_UsbIdentity identity{};
        EXPECT_EQ(Lirex_GetUsbIdentity(&identity), LIREX_RC_NOT_CONNECTED);

        ASSERT_EQ(Lirex_SetUsbSerialNumber("LXV-0001"), 0);
        ASSERT_EQ(open_usb(&link), 0);
        // Starts at 7 so that the 0 expected below can only have come from the call.
        uint32_t state = 7;
        EXPECT_EQ(Lirex_GetSensingState(link, &state, 0), 0);
        EXPECT_EQ(state, 0u);
        ASSERT_EQ(Lirex_CloseConnection(link), 0);

        ASSERT_EQ(Lirex_SetUsbSerialNumber(""), 0);
        ASSERT_EQ(open_usb(&link), 0);
        ASSERT_EQ(Lirex_CloseConnection(link), 0);
    }
    // The longest number accepted has 127 characters. The accepted one stays set when the test
    // ends, until TearDown clears it.
    EXPECT_EQ(Lirex_SetUsbSerialNumber(std::string(128, 'x').c_str()), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_SetUsbSerialNumber(std::string(127, 'x').c_str()), 0);
}

}  // namespace
