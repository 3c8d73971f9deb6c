#include <gtest/gtest.h>

#include "api/connections.h"
#include "module/registry.h"
#include "lirex/lirex.h"

namespace {

class Connections : public ::testing::Test {
protected:
    // A failure here skips the test body, but TearDown still runs.
    void SetUp() override { ASSERT_EQ(Lirex_OpenLibrary(&lib_), LIREX_RC_SUCCESS); }
    void TearDown() override { Lirex_CloseLibrary(lib_); }
    void* lib_ = nullptr;
};

TEST_F(Connections, ArgumentChecksComeBeforeAnyOpen)
{
    void* handle = nullptr;
    Lirex_ConnectionInfo info{};
    info.serial = {"/dev/null", 115200, 0, 1};
    EXPECT_EQ(Lirex_OpenConnection(nullptr, LIREX_CONNECTION_SERIAL, info, &handle), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_OpenConnection(lib_, LIREX_CONNECTION_SERIAL, info, nullptr), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_OpenConnection(lib_, static_cast<Lirex_ConnectionType>(3), info, &handle),
              LIREX_RC_INVALID_ARG);

    struct SerialCase {
        Lirex_SerialInfo info;
    };
    // Each row breaks one field of an otherwise accepted setup. For the last field both neighbours
    // of the accepted 1 and 2 are tried, 0 and 3.
    const SerialCase refused[] = {
        {{nullptr, 115200, 0, 1}},
        {{"/dev/ttyS0", 9600, 0, 1}},
        {{"/dev/ttyS0", 115200, 3, 1}},
        {{"/dev/ttyS0", 115200, 0, 0}},
        {{"/dev/ttyS0", 115200, 0, 3}},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(Lirex_OpenConnectionRs232(lib_, c.info, &handle), LIREX_RC_INVALID_ARG);
    }
    EXPECT_EQ(Lirex_OpenConnectionUsb(lib_, Lirex_USBInfo{5, "1234"}, &handle), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_OpenConnectionUsb(lib_, Lirex_USBInfo{4, nullptr}, &handle), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_OpenConnectionUsb(nullptr, Lirex_USBInfo{4, "1234"}, &handle), LIREX_RC_INVALID_ARG);
    Lirex_ConnectionInfo bt{};
    // The handle's address serves here just as a non-null pointer, so that the missing address is
    // the one fault; the next case swaps the roles.
    bt.bluetooth = {nullptr, &handle};
    EXPECT_EQ(Lirex_OpenConnection(lib_, LIREX_CONNECTION_BLUETOOTH, bt, &handle), LIREX_RC_INVALID_ARG);
    bt.bluetooth = {L"00:11:22:33:44:55", nullptr};
    EXPECT_EQ(Lirex_OpenConnection(lib_, LIREX_CONNECTION_BLUETOOTH, bt, &handle), LIREX_RC_INVALID_ARG);
    EXPECT_TRUE(LibraryContext()->connections.empty());
}

TEST_F(Connections, AFailedOpenLeavesNoRecord)
{
    void* handle = nullptr;
    // These settings pass the argument checks, so the error comes from the port that does not
    // exist.
    const LIREX_RC rc = Lirex_OpenConnectionRs232(lib_, {"/dev/lirex-no-such-port", 115200, 2, 2}, &handle);
    EXPECT_EQ(rc, LIREX_RC_NOT_CONNECTED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(LibraryContext()->connections.empty());
}

TEST_F(Connections, UnknownHandlesAreNotRead)
{
    // A valid address that was never handed out as a connection: it must be told apart from null
    // by its own return code.
    int notARecord = 0;
    EXPECT_EQ(Lirex_CloseConnection(nullptr), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_CloseConnection(&notARecord), LIREX_RC_NOT_CONNECTED);
}

TEST(ConnectionKey, ComparesTheWholeSerialPortName)
{
    // Every Linux device path starts with "/dev/": five characters would
    // make all serial ports one key.
    ConnectionRecord a, b;
    a.type = b.type = LIREX_CONNECTION_SERIAL;
    a.portName = "/dev/ttyUSB0";
    b.portName = "/dev/ttyUSB1";
    EXPECT_FALSE(a.SameKey(b));
    b.portName = "/dev/ttyUSB0";
    EXPECT_TRUE(a.SameKey(b));

    ConnectionRecord u1, u2;
    u1.type = u2.type = LIREX_CONNECTION_USB;
    // The serials differ in the last of 100 characters, so a comparison of a shortened copy would
    // fail the test.
    u1.serial = std::string(100, 'k');
    u2.serial = std::string(100, 'k');
    EXPECT_TRUE(u1.SameKey(u2));
    u2.serial[99] = 'x';
    EXPECT_FALSE(u1.SameKey(u2));
    EXPECT_FALSE(u1.SameKey(a));

    ConnectionRecord t1, t2;
    t1.type = t2.type = LIREX_CONNECTION_BLUETOOTH;
    t1.address = L"00:11:22:33:44:55";
    t2.address = L"00:11:22:33:44:56";
    EXPECT_FALSE(t1.SameKey(t2));
}

}  // namespace
