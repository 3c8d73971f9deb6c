/*
 * Exercises LibUsbCPort over FakeUsbBackend, a scripted bus that counts what the port takes from
 * it: library contexts, device lists, handles, claims and transfers. The first tests cover the
 * search for a module and the unwinding of failed opens; those on OpenUsbPort cover reads, writes,
 * cancelling and closing on an open port. Switches on the bus make a chosen step fail, after which
 * the counters show whether the port gave back what it held. Tests that cancel or unplug during a
 * read run it on a second thread and wait until its transfer is in flight.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fake_usb_backend.h"
#include "platform/time_limits_test_seam.h"
#include "ports/LibUsbCPort.h"

namespace {

using lirex::test::endpoint;
using lirex::test::FakeUsbBackend;
using lirex::test::FakeUsbDevice;
using lirex::test::module_device;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBufferSize = 1048582;

// One bus population with the expected result of OpenPort and the exact text expected on standard
// output; an empty text means that nothing may be printed.
struct MatchCase {
    const char* name;
    std::vector<FakeUsbDevice> devices;
    int32_t result;
    const char* output;  // what the port prints to standard output
};

// Starts from a module that would match and changes its endpoints only, so a refusal can be put
// down to them.
FakeUsbDevice with_endpoints(std::vector<libusb_endpoint_descriptor> endpoints)
{
    FakeUsbDevice d = module_device();
    d.endpoints = std::move(endpoints);
    return d;
}

FakeUsbDevice other_vendor()
{
    FakeUsbDevice d = module_device();
    d.vendorId = 0x1234;
    return d;
}

// Varies the descriptor counts of an otherwise good module. Counts above one cause warnings, not a
// refusal.
FakeUsbDevice with_configurations(uint8_t configurations, uint8_t interfaces, int alts)
{
    FakeUsbDevice d = module_device();
    d.configurations = configurations;
    d.interfaces = interfaces;
    d.altSettings = alts;
    return d;
}

class UsbMatching : public testing::TestWithParam<MatchCase> {};

TEST_P(UsbMatching, OpenResultAndOutput)
{
    // The bus outlives the port's inner scope on purpose: the port's destructor has run before
    // outstanding() is compared with 0, and anything it prints is captured too.
    FakeUsbBackend bus;
    bus.devices = GetParam().devices;
    testing::internal::CaptureStdout();
    int32_t rc = 0;
    {
        LibUsbCPort port(bus);
        rc = port.OpenPort();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().output);
    EXPECT_EQ(rc, GetParam().result);
    EXPECT_EQ(bus.outstanding(), 0);
}

// Bit 7 of an endpoint address gives the direction: 0x81 and 0x83 are IN, 0x02 is OUT.
const auto kBulkIn = endpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK);
const auto kBulkOut = endpoint(0x02, LIBUSB_TRANSFER_TYPE_BULK);
const auto kInterruptIn = endpoint(0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT);

// An empty bus gives -1 and a bus without a matching device -2, while a matching device with
// unusable endpoints gives -1 again. In the InterruptEndpoint text, 3 is the interrupt transfer
// type found at index 1 and 2 is the bulk type wanted. A refused device does not end the search,
// as RefusedThenGood shows. The case names become test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Devices, UsbMatching,
    testing::Values(
        MatchCase{"NoDevice", {}, -1, ""},
        MatchCase{"OtherVendor", {other_vendor()}, -2, ""},
        MatchCase{"HidFaceOnly", {module_device(0x0004)}, -2, ""},
        MatchCase{"ThreeEndpoints",
                  {with_endpoints({kBulkIn, kBulkOut, kInterruptIn})},
                  -1,
                  "<ERROR> KREL_DEV Interface[0] contains 3 Endpoints, expected : 2\n"},
        MatchCase{"InterruptEndpoint",
                  {with_endpoints({kBulkOut, kInterruptIn})},
                  -1,
                  "<ERROR> KREL_DEV Interface[0] Endpoint[1] = 3, expected 2\n"},
        MatchCase{"TwoOutEndpoints", {with_endpoints({kBulkOut, kBulkOut})}, -1, ""},
        MatchCase{"RefusedThenGood",
                  {with_endpoints({kBulkIn}), module_device()},
                  0,
                  "<ERROR> KREL_DEV Interface[0] contains 1 Endpoints, expected : 2\n"},
        MatchCase{"WarningsDoNotStopTheMatch",
                  {with_configurations(2, 3, 2)},
                  0,
                  "<WARNING> KREL_DEV contains 2 Configurations.\n"
                  "<WARNING> KREL_DEV contains 3 Interfaces.\n"
                  "<WARNING> KREL_DEV Interface[0] contains 2 alternate settings.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Index 1 is the first matching device, behind the foreign one at index 0.
TEST(UsbPort, FirstOfTwoModulesIsUsed)
{
    FakeUsbBackend bus;
    bus.devices = {other_vendor(), module_device(), module_device()};
    LibUsbCPort port(bus);
    ASSERT_EQ(port.OpenPort(), 0);
    EXPECT_EQ(bus.opened_index(), 1);
}

// A library that fails to start gives -5 even with a good module on the bus. A refused claim gives
// -3 and can be retried on the same port.
TEST(UsbPort, OpenFailures)
{
    {
        FakeUsbBackend bus;
        bus.failInit = true;
        bus.devices = {module_device()};
        LibUsbCPort port(bus);
        EXPECT_EQ(port.OpenPort(), -5);
    }
    {
        FakeUsbBackend bus;
        bus.failClaim = true;
        bus.devices = {module_device()};
        {
            LibUsbCPort port(bus);
            EXPECT_EQ(port.OpenPort(), -3);
            EXPECT_EQ(bus.handles(), 0);  // the refused handle is closed again
            // The list is kept: a second attempt opens the same device.
            bus.failClaim = false;
            EXPECT_EQ(port.OpenPort(), 0);
        }
        EXPECT_EQ(bus.outstanding(), 0);
    }
}

// The library is started by the first open, not by the constructor. The failed start is not
// remembered, hence two init calls after two opens.
TEST(UsbPort, ConstructionTouchesNothingAndAFailedLibraryStartIsTriedAgain)
{
    FakeUsbBackend bus;
    bus.devices = {module_device()};
    bus.failInit = true;
    LibUsbCPort port(bus);
    EXPECT_EQ(bus.init_calls(), 0);
    EXPECT_EQ(port.OpenPort(), -5);
    bus.failInit = false;
    EXPECT_EQ(port.OpenPort(), 0);
    EXPECT_EQ(bus.init_calls(), 2);
}

// Each open step that fails gives back what the steps before it took; the
// device list stays, so the next open tries the same module again.
TEST(UsbPort, AFailedOpenStepUndoesTheStepsBeforeIt)
{
    // The fault is a pointer to a member of the backend, so one loop body can switch a different
    // failure on and off in each case.
    struct Case {
        const char* step;
        bool FakeUsbBackend::*fault;
        int32_t result;
    };
    for (const Case& c : {Case{"open", &FakeUsbBackend::failOpen, -1},
                          Case{"claim", &FakeUsbBackend::failClaim, -3},
                          Case{"transfer", &FakeUsbBackend::failAlloc, 4}}) {
        FakeUsbBackend bus;
        bus.devices = {module_device()};
        {
            LibUsbCPort port(bus);
            // The member access binds tighter than the pointer-to-member operator, so this sets
            // the bus flag that c.fault selects.
            bus.*c.fault = true;
            EXPECT_EQ(port.OpenPort(), c.result) << c.step;
            EXPECT_EQ(bus.handles(), 0) << c.step;
            EXPECT_EQ(bus.claims(), 0) << c.step;
            EXPECT_EQ(bus.transfers(), 0) << c.step;
            EXPECT_EQ(bus.lists(), 1) << c.step;
            int32_t length = 0;
            uint8_t byte = 0;
            const uint32_t size = 1;
            // After a failed open the port must count as not connected: the read ends with -10 and
            // does not use a half-opened device.
            EXPECT_EQ(port.ReadPort(&byte, &length, &size), -10) << c.step;

            bus.*c.fault = false;
            EXPECT_EQ(port.OpenPort(), 0) << c.step;
            EXPECT_EQ(bus.opened_index(), 0);
        }
        EXPECT_EQ(bus.outstanding(), 0) << c.step;
    }
}

// The failure is reported as -1, yet the handle, the transfer and the device list are all given
// back. Closing again returns 0, unlike CUsbPort, which answers -1 when nothing is open.
TEST(UsbPort, ARefusedReleaseStillClosesTheDevice)
{
    FakeUsbBackend bus;
    bus.devices = {module_device()};
    LibUsbCPort port(bus);
    ASSERT_EQ(port.OpenPort(), 0);
    bus.failRelease = true;
    EXPECT_EQ(port.ClosePort(), -1);
    EXPECT_EQ(bus.handles(), 0);
    EXPECT_EQ(bus.transfers(), 0);
    EXPECT_EQ(bus.lists(), 0);
    EXPECT_EQ(port.ClosePort(), 0) << "nothing left to release";
}

// Provides an open port on a bus with one module. The bus must be filled before OpenPort runs, and
// it is declared before the port so that it is still alive when the port's destructor gives back
// the rest.
class OpenUsbPort : public testing::Test {
protected:
    void SetUp() override
    {
        bus.devices = {module_device()};
        ASSERT_EQ(port.OpenPort(), 0);
    }
    int32_t read(int32_t* length)
    {
        return port.ReadPort(buffer.data(), length, &size);
    }

    lirex::limits::test::ScopedShortLimits limits;  // USB read 20 ms
    FakeUsbBackend bus;
    LibUsbCPort port{bus};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kBufferSize);
    uint32_t size = kBufferSize;
};

// The claim count stays at 1, so the refused open neither claims a second time nor disturbs the
// link in use.
TEST_F(OpenUsbPort, SecondOpenIsRefused)
{
    EXPECT_EQ(port.OpenPort(), -9);
    EXPECT_EQ(bus.claims(), 1);
}

// A read returns as soon as one transfer completes: 6 bytes are enough, although the buffer has
// room for far more.
TEST_F(OpenUsbPort, ReadReturnsOneTransfer)
{
    bus.push_in({0xC0, 0x02, 0x00, 0x10, 0x00, 0xEE});
    int32_t length = -1;
    ASSERT_EQ(read(&length), 0);
    ASSERT_EQ(length, 6);
    EXPECT_EQ(buffer[0], 0xC0);
    EXPECT_EQ(buffer[5], 0xEE);
}

TEST_F(OpenUsbPort, SilentModuleTimesOutAfterTheReadLimit)
{
    // Starting at -1 makes it visible that the port itself sets the length to 0 on a timeout.
    int32_t length = -1;
    const auto start = Clock::now();
    EXPECT_EQ(read(&length), -4);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(lirex::limits::time_limits().usb_read_ms));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    EXPECT_EQ(length, 0);
}

// A transfer that runs into its limit after receiving 3 bytes counts as a success with length 3.
// Treating it as a timeout would lose those bytes.
TEST_F(OpenUsbPort, BytesBeforeTheLimitAreStillData)
{
    bus.timedOutWithData = true;
    bus.push_in({1, 2, 3});
    int32_t length = -1;
    EXPECT_EQ(read(&length), 0);
    EXPECT_EQ(length, 3);
}

// The cancel is kept until the next read, which uses it up; the read after that returns its one
// byte normally.
TEST_F(OpenUsbPort, CancelBeforeAReadEndsThatReadOnly)
{
    port.CancelRead();
    int32_t length = -1;
    EXPECT_EQ(read(&length), -10);
    bus.push_in({7});
    EXPECT_EQ(read(&length), 0);
    EXPECT_EQ(length, 1);
}

TEST_F(OpenUsbPort, CancelDuringAReadEndsItAtOnce)
{
    // The 20 ms limit could end the read before the cancel does, so it is raised far beyond the 15
    // s bound checked below.
    lirex::limits::time_limits().usb_read_ms = 20000;
    int32_t length = -1;
    auto reader = std::async(std::launch::async, [&] { return read(&length); });
    // Cancelling before the transfer is submitted would test the remembered cancel of the previous
    // test, not the interruption of a running read.
    while (!bus.in_flight()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    port.CancelRead();
    EXPECT_EQ(reader.get(), -10);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15)) << "long before the read's own 20 s";
}

TEST_F(OpenUsbPort, UnplugDuringAReadEndsTheLink)
{
    // Long enough for the unplug to arrive while the read is running; a read that missed it would
    // end with -4 instead of -10.
    lirex::limits::time_limits().usb_read_ms = 2000;
    int32_t length = -1;
    auto reader = std::async(std::launch::async, [&] { return read(&length); });
    while (!bus.in_flight()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bus.unplug();
    EXPECT_EQ(reader.get(), -10);
    // Every later submission fails for the same reason: still -10.
    EXPECT_EQ(read(&length), -10);
    EXPECT_EQ(port.WritePort(buffer.data(), 1), -10);
}

// When handling events fails, the read returns -1, but its transfer must not stay in flight, since
// it would still refer to the caller's buffer. The second read shows that the port remains usable.
TEST_F(OpenUsbPort, FailedEventHandlingLeavesNoTransferBehind)
{
    bus.failEvents = 1;
    int32_t length = -1;
    EXPECT_EQ(read(&length), -1);
    EXPECT_FALSE(bus.in_flight());
    bus.push_in({9, 9});
    EXPECT_EQ(read(&length), 0);
    EXPECT_EQ(length, 2);
}

// Empty and null packets are refused with -6, whereas CUsbPort sends an empty report for them. A
// valid packet goes out unchanged as one transfer to the OUT endpoint found at open.
TEST_F(OpenUsbPort, Writes)
{
    const uint8_t packet[] = {0xC0, 0x00, 0x02, 0x10, 0x00, 0xEE};
    EXPECT_EQ(port.WritePort(packet, 0), -6);
    EXPECT_EQ(port.WritePort(nullptr, 6), -6);
    ASSERT_EQ(port.WritePort(packet, sizeof packet), 0);
    ASSERT_EQ(bus.written().size(), 1u);
    EXPECT_EQ(bus.written()[0], std::vector<uint8_t>(packet, packet + sizeof packet));
    EXPECT_EQ(bus.lastOutEndpoint, 0x02);

    // A timeout keeps its own code, -4, while a pipe error is reported as the loss of the link,
    // -10.
    bus.writeResult = LIBUSB_ERROR_TIMEOUT;
    EXPECT_EQ(port.WritePort(packet, sizeof packet), -4);
    bus.writeResult = LIBUSB_ERROR_PIPE;
    EXPECT_EQ(port.WritePort(packet, sizeof packet), -10);
}

// After a close, reads and writes answer -10, as they do after an unplug.
TEST_F(OpenUsbPort, CloseGivesEverythingBackAndEndsIo)
{
    EXPECT_EQ(port.ClosePort(), 0);
    int32_t length = -1;
    EXPECT_EQ(read(&length), -10);
    EXPECT_EQ(port.WritePort(buffer.data(), 1), -10);
    EXPECT_EQ(bus.outstanding(), 1);  // only the library context, ended by the destructor
}

// The serial number is reached through its string index: iSerialNumber is 3, so string 3 is the
// text expected in the record. Unlike the HID listing, this one also counts the foreign device,
// which puts the module at index 1.
TEST(UsbPort, ListingFillsTheModulesRecord)
{
    FakeUsbBackend bus;
    FakeUsbDevice module = module_device();
    module.iSerialNumber = 3;
    module.strings[3] = "KR-0042";
    bus.devices = {other_vendor(), module};
    LibUsbCPort port(bus);
    UsbDeviceRecord records[2] = {};
    int32_t found = 0;
    ASSERT_EQ(port.EnumerateDevices(2, &found, records), 0);
    EXPECT_EQ(found, 2);  // every device of the system's list
    EXPECT_EQ(records[1].productId, 0x0003);
    EXPECT_STREQ(records[1].serialNumber, "KR-0042");
    EXPECT_EQ(bus.handles(), 0);  // the module was opened for its strings only
    EXPECT_EQ(port.EnumerateDevices(2, nullptr, records), -6);
}

}  // namespace
