/*
 * Drives CUsbPort against FakeHidBackend, an in-memory set of HID interfaces, and checks the
 * numeric result of each port call. Tests that need special devices build their own backend, while
 * those on OpenHidPort start with one matching module already open. Data is observed from the
 * module's side: its shared state collects the reports written and supplies the reports to be
 * read. That state is also touched by a reader thread in the cancel test, so its mutex guards the
 * flags there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_hid_backend.h"
#include "platform/time_limits_test_seam.h"
#include "ports/CUsbPort.h"

namespace {

using lirex::test::FakeHidBackend;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kVid = KREL_USB_VID;

// The third of three interfaces matches, so three opens leave one live handle: the two refused
// ones must have been closed during the search. The final open returns -9 because the port already
// holds a device.
TEST(HidPort, MismatchingDevicesAreOpenedClosedAndSkipped)
{
    FakeHidBackend hid;
    hid.add(0x1234, 0x0004);
    hid.add(kVid, 0x0003);
    auto& module = hid.add(kVid, 0x0004);
    CUsbPort port(hid);
    ASSERT_EQ(port.OpenPort(), 0);
    EXPECT_EQ(hid.opens, 3);
    EXPECT_EQ(hid.live, 1);

    const uint8_t byte = 0x5A;
    ASSERT_EQ(port.WritePort(&byte, 1), 0);
    EXPECT_EQ(module.state->output.size(), 1u);
    EXPECT_EQ(port.OpenPort(), -9);
}

TEST(HidPort, OpenFailures)
{
    struct Case {
        const char* name;
        void (*arrange)(FakeHidBackend&);
        int32_t result;
    };
    // A usable report is 65 bytes, the report number plus 64 data bytes. Lengths of 129 exceed
    // that, and a length of 1 has room for the report number alone; both make the interface
    // unusable and end in -10. Only a failed listing gives -1.
    const Case cases[] = {
        {"no interfaces", [](FakeHidBackend&) {}, -10},
        {"only other faces", [](FakeHidBackend& h) { h.add(kVid, 0x0003); }, -10},
        {"listing fails", [](FakeHidBackend& h) { h.failEnumerate = true; }, -1},
        {"module cannot be opened",
         [](FakeHidBackend& h) { h.add(kVid, 0x0004).openable = false; }, -10},
        {"reports beyond 65 bytes",
         [](FakeHidBackend& h) { h.add(kVid, 0x0004).state->lengths = {129, 129}; }, -10},
        {"reports without data",
         [](FakeHidBackend& h) { h.add(kVid, 0x0004).state->lengths = {1, 65}; }, -10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHidBackend hid;
        c.arrange(hid);
        CUsbPort port(hid);
        EXPECT_EQ(port.OpenPort(), c.result);
        EXPECT_EQ(hid.live, 0);
        // A failed open leaves the port closed, so there is nothing to close and the result is -1.
        EXPECT_EQ(port.ClosePort(), -1);
    }
}

TEST(HidPort, OpenFailureOfOneInterfaceDoesNotStopTheSearch)
{
    FakeHidBackend hid;
    hid.add(kVid, 0x0004).openable = false;
    hid.add(kVid, 0x0004);
    CUsbPort port(hid);
    EXPECT_EQ(port.OpenPort(), 0);
}

// Starts each test with an open port. Member order matters: the module is added to the backend
// before SetUp opens the port, and the port, declared after the backend it refers to, is destroyed
// before it.
class OpenHidPort : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(port.OpenPort(), 0); }

    lirex::limits::test::ScopedShortLimits limits;  // HID 150 ms
    FakeHidBackend hid;
    FakeHidBackend::Entry& module = hid.add(kVid, 0x0004, "SN1");
    CUsbPort port{hid};
    uint8_t buffer[1024] = {};
    int32_t length = -1;
    uint32_t size = sizeof buffer;
};

// 100 bytes need two reports: 64 bytes, then 36 bytes padded with 28 zeros, each behind a leading
// 0. A null packet of length 0 is accepted as well and still sends one report, made up of 65
// zeros.
TEST_F(OpenHidPort, PacketsAreSplitIntoReportsBehindReportNumberZero)
{
    std::vector<uint8_t> packet(100);
    for (size_t i = 0; i < packet.size(); ++i) {
        packet[i] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_EQ(port.WritePort(packet.data(), 100), 0);
    ASSERT_EQ(port.WritePort(nullptr, 0), 0);

    const auto& out = module.state->output;
    ASSERT_EQ(out.size(), 3u);
    std::vector<uint8_t> first(65), second(65), empty(65);
    first[0] = second[0] = 0;
    std::copy_n(packet.begin(), 64, first.begin() + 1);
    std::copy_n(packet.begin() + 64, 36, second.begin() + 1);  // then 28 zeros
    EXPECT_EQ(out[0], first);
    EXPECT_EQ(out[1], second);
    EXPECT_EQ(out[2], empty);
}

TEST_F(OpenHidPort, ReadReturnsTheDataOfOneReport)
{
    std::vector<uint8_t> report(64, 0);
    report[0] = 0xC0;
    report[63] = 0x77;
    module.state->input.push_back(report);
    ASSERT_EQ(port.ReadPort(buffer, &length, &size), 0);
    ASSERT_EQ(length, 64);
    EXPECT_EQ(buffer[0], 0xC0);  // data from byte 0: no report id in front
    EXPECT_EQ(buffer[63], 0x77);
    EXPECT_EQ(port.ReadPort(nullptr, &length, &size), -6);
}

TEST_F(OpenHidPort, SilentModuleTimesOutAfterTheLimit)
{
    const auto start = Clock::now();
    EXPECT_EQ(port.ReadPort(buffer, &length, &size), -4);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(lirex::limits::time_limits().hid_ms));
}

TEST_F(OpenHidPort, CancelEndsAWaitingReadAtOnceAndAPendingOneBeforeItWaits)
{
    // With the short limit the read could end by itself with -4 before the cancel arrives. At 20
    // s, an early return can only come from CancelRead.
    lirex::limits::time_limits().hid_ms = 20000;
    auto reader = std::async(std::launch::async,
                             [&] { return port.ReadPort(buffer, &length, &size); });
    // Polls until the reader is really waiting, because a cancel sent earlier would exercise the
    // pending case tested below instead. The lock is released on every pass so that the reader can
    // get on.
    for (;;) {
        std::lock_guard lock(module.state->mutex);
        if (module.state->reading) {
            break;
        }
    }
    const auto start = Clock::now();
    port.CancelRead();
    EXPECT_EQ(reader.get(), -10);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << "long before the read's own 20 s";

    // With no read waiting, the cancel is remembered and consumed by exactly one read; the read
    // after that delivers data again.
    port.CancelRead();
    EXPECT_EQ(port.ReadPort(buffer, &length, &size), -10);
    module.state->input.push_back({1, 2});
    EXPECT_EQ(port.ReadPort(buffer, &length, &size), 0);
}

TEST_F(OpenHidPort, UnplugEndsTheLink)
{
    {
        std::lock_guard lock(module.state->mutex);
        module.state->gone = true;
    }
    // A vanished device gives -10, which callers can tell from the -4 of a module that is merely
    // silent.
    EXPECT_EQ(port.ReadPort(buffer, &length, &size), -10);
    const uint8_t byte = 1;
    EXPECT_EQ(port.WritePort(&byte, 1), -10);
}

TEST_F(OpenHidPort, CloseEndsIo)
{
    EXPECT_EQ(port.ClosePort(), 0);
    EXPECT_EQ(hid.live, 0);
    EXPECT_EQ(port.ReadPort(buffer, &length, &size), -10);
    const uint8_t byte = 1;
    EXPECT_EQ(port.WritePort(&byte, 1), -10);
    EXPECT_EQ(port.ClosePort(), -1);
}

// Listing filters by vendor only, so product 0x0003 appears although OpenPort skips it, and the
// foreign device does not. A missing serial number is reported as the text "NULL".
TEST(HidPort, ListingNamesEveryFaceOfTheVendor)
{
    FakeHidBackend hid;
    hid.add(kVid, 0x0004, "A1");
    hid.add(0x1234, 0x0004, "X");
    hid.add(kVid, 0x0003);
    hid.add(kVid, 0x0004, "C3");
    CUsbPort port(hid);
    UsbDeviceRecord records[2] = {};
    int32_t found = 0;
    ASSERT_EQ(port.EnumerateDevices(2, &found, records), 0);
    ASSERT_EQ(found, 2);  // stops at maxCount
    EXPECT_EQ(records[0].productId, 0x0004);
    EXPECT_STREQ(records[0].serialNumber, "A1");
    EXPECT_EQ(records[1].productId, 0x0003);
    EXPECT_STREQ(records[1].serialNumber, "NULL");

    FakeHidBackend none;
    CUsbPort empty(none);
    EXPECT_EQ(empty.EnumerateDevices(2, &found, records), -10);
    // The count was 2 from the first listing, so this shows that a listing without results resets
    // it.
    EXPECT_EQ(found, 0);
}

}  // namespace
