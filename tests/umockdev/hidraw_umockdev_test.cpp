// The real hidraw backend against an emulated HID node: umockdev lists the
// node and its HID parent through udev, answers the report-descriptor
// ioctls, and carries reports through the node's pseudo-terminal.

#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/time_limits_test_seam.h"
#include "ports/CUsbPort.h"
#include "support/blocked_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Vendor page, one application collection, 64 bytes in and 64 bytes out,
// no report ids.
const Bytes kReportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01,
                                 0x81, 0x02, 0x09, 0x01, 0x91, 0x02, 0xC0};

std::string hid_records(const char* node, unsigned product, const char* uniq)
{
    // node + 6 skips the letters "hidraw", so the name must start with six characters before its
    // number: hidraw1 with product 4 gives a parent directory ending in ":0004.0001".
    char parent[128];
    std::snprintf(parent, sizeof parent, "/devices/usb1/1-2/1-2:1.0/0003:%04X:%04X.000%s", KREL_USB_VID,
                  product, node + 6);
    char text[1024];
    // The blank line separates two udev records: the hidraw node and, above it in the device path,
    // its HID parent. Product and serial number stand in the parent alone (HID_ID and HID_UNIQ),
    // so a backend has to climb from the node to find them.
    std::snprintf(text, sizeof text,
                  "P: %s/hidraw/%s\n"
                  "N: %s\n"
                  "E: DEVNAME=/dev/%s\n"
                  "E: SUBSYSTEM=hidraw\n"
                  "\n"
                  "P: %s\n"
                  "E: SUBSYSTEM=hid\n"
                  "E: DRIVER=hid-generic\n"
                  "E: HID_ID=0003:%08X:%08X\n"
                  "E: HID_UNIQ=%s\n",
                  parent, node, node, node, parent, KREL_USB_VID, product, uniq);
    return text;
}

// Returns TRUE once the request has been completed here and FALSE when this handler does not
// answer it.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer)
{
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (umockdev_ioctl_client_get_request(client)) {
    case HIDIOCGRDESCSIZE: {
        // arg holds the caller's pointer. Resolving it gives a local copy of the int behind it,
        // and completing the request carries changes back, so the value must be stored before
        // umockdev_ioctl_client_complete.
        UMockdevIoctlData* size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
        *reinterpret_cast<int*>(size->data) = static_cast<int>(kReportDescriptor.size());
        umockdev_ioctl_data_unref(size);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case HIDIOCGRDESC: {
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), nullptr);
        auto* descriptor = reinterpret_cast<hidraw_report_descriptor*>(d->data);
        std::copy(kReportDescriptor.begin(), kReportDescriptor.end(), descriptor->value);
        // The same 25 bytes are announced here and by HIDIOCGRDESCSIZE; both come from
        // kReportDescriptor, so a changed descriptor keeps them equal.
        descriptor->size = static_cast<__u32>(kReportDescriptor.size());
        umockdev_ioctl_data_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    default:
        return FALSE;
    }
}

class HidrawUnderUmockdev : public testing::Test {
protected:
    void SetUp() override
    {
        m_testbed = umockdev_testbed_new();
        m_handler = umockdev_ioctl_base_new();
        // Connected before the nodes are added, so that a request finds its handler from the first
        // open on.
        g_object_connect(m_handler, "signal-after::handle-ioctl", G_CALLBACK(&on_ioctl), nullptr,
                         nullptr);
        // A node of another product first: it is opened, refused and closed.
        add("hidraw0", 0x0003, "OTHER");
        add("hidraw1", 0x0004, "SN-HID-1");
        // This is the module's end of the pseudo-terminal: what the backend writes to /dev/hidraw1
        // is read here, and what is written here reaches the backend as input.
        m_module = umockdev_testbed_get_dev_fd(m_testbed, "/dev/hidraw1");
        ASSERT_GE(m_module, 0);
        termios raw{};
        ASSERT_EQ(::tcgetattr(m_module, &raw), 0);
        ::cfmakeraw(&raw);
        // Reports are binary. Without raw mode the terminal would hold input back for a line end,
        // echo it, translate carriage returns and act on control characters.
        ASSERT_EQ(::tcsetattr(m_module, TCSANOW, &raw), 0);
    }
    void TearDown() override
    {
        // g_clear_object accepts null, so this also works after a SetUp that stopped early;
        // googletest runs TearDown in that case too.
        g_clear_object(&m_testbed);
        g_clear_object(&m_handler);
    }
    // A failed ASSERT leaves only this helper and SetUp goes on, but the recorded fatal failure
    // keeps the test body from running.
    void add(const char* node, unsigned product, const char* uniq)
    {
        const std::string path = std::string("/dev/") + node;
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(m_testbed, path.c_str(), m_handler, nullptr));
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(
            m_testbed, hid_records(node, product, uniq).c_str(), &error))
            << (error != nullptr ? error->message : "");
    }
    // Collects up to count bytes and returns fewer if about two seconds pass, so callers must
    // check the size. Reads never ask for more than is still wanted, which leaves later bytes in
    // the terminal.
    Bytes module_reads(size_t count)
    {
        Bytes got;
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (got.size() < count && Clock::now() < deadline) {
            pollfd fd{m_module, POLLIN, 0};
            // The short poll lets the loop look at its deadline again when nothing arrives.
            if (::poll(&fd, 1, 100) == 1) {
                uint8_t chunk[256];
                const ssize_t n = ::read(m_module, chunk, std::min(sizeof chunk, count - got.size()));
                if (n > 0) {
                    got.insert(got.end(), chunk, chunk + n);
                }
            }
        }
        return got;
    }

    UMockdevTestbed* m_testbed = nullptr;
    UMockdevIoctlBase* m_handler = nullptr;
    int m_module = -1;
};

TEST_F(HidrawUnderUmockdev, FindsTheModuleAndCarriesReportsBothWays)
{
    lirex::limits::test::ScopedShortLimits limits(10);  // HID 300 ms
    CUsbPort port(lirex::platform::hidraw_hid_backend());

    UsbDeviceRecord records[4] = {};
    int32_t found = 0;
    ASSERT_EQ(port.EnumerateDevices(4, &found, records), 0);
    ASSERT_EQ(found, 2);
    EXPECT_EQ(records[1].productId, 0x0004);
    EXPECT_STREQ(records[1].serialNumber, "SN-HID-1");

    ASSERT_EQ(port.OpenPort(), 0);

    // A 100-byte packet leaves as two reports behind report number 0.
    Bytes packet(100);
    // The values run from 0x80 to 0xE3 without wrapping, so no data byte is zero and none can be
    // mistaken for padding or a report number.
    for (size_t i = 0; i < packet.size(); ++i) {
        packet[i] = static_cast<uint8_t>(0x80 + i);
    }
    ASSERT_EQ(port.WritePort(packet.data(), static_cast<uint32_t>(packet.size())), 0);
    // Two reports of 1 + 64 bytes make 130.
    const Bytes written = module_reads(130);
    ASSERT_EQ(written.size(), 130u);
    EXPECT_EQ(written[0], 0);
    EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + 64, written.begin() + 1));
    EXPECT_EQ(written[65], 0);
    EXPECT_TRUE(std::equal(packet.begin() + 64, packet.end(), written.begin() + 66));
    // The second report holds the remaining 36 bytes at offsets 66 to 101; the 28 bytes from 102
    // on are zero padding up to the full report.
    EXPECT_EQ(Bytes(written.begin() + 102, written.end()), Bytes(28, 0));

    // An input report arrives without a report-id byte: data from byte 0.
    Bytes report(64, 0);
    report[0] = 0xC0;
    report[63] = 0x5A;
    ASSERT_EQ(::write(m_module, report.data(), report.size()), 64);
    uint8_t buffer[4096] = {};
    const uint32_t size = sizeof buffer;
    int32_t length = 0;
    ASSERT_EQ(port.ReadPort(buffer, &length, &size), 0);
    ASSERT_GT(length, 0);
    EXPECT_EQ(buffer[0], 0xC0);

    // Time is taken before the leftovers of the report are drained. The loop ends with the first
    // read that fails, and that one has to wait out the limit, so the total cannot be shorter than
    // it.
    const auto start = Clock::now();
    ::tcflush(m_module, TCIOFLUSH);
    uint8_t drain[256];
    while (port.ReadPort(drain, &length, &size) == 0) {
    }
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(250));  // the read limit

    // Raised far above the 15 s bound below, so that a quick return can come from the cancel but
    // not from the timeout.
    lirex::limits::time_limits().hid_ms = 20000;
    std::atomic<pid_t> reader_tid{0};
    auto reader = std::async(std::launch::async, [&] {
        reader_tid = lirex::test::current_thread_id();
        return port.ReadPort(buffer, &length, &size);
    });
    // The cancel is meant to hit a read that is already waiting, so the test first watches the
    // reader's thread until it blocks. Should this ASSERT leave the test, the future's destructor
    // still waits for the read to finish.
    ASSERT_TRUE(lirex::test::thread_blocks_soon(reader_tid));
    const auto cancelled = Clock::now();
    port.CancelRead();
    // get() also joins the read, so the port is closed with no reader left inside it.
    EXPECT_EQ(reader.get(), -10);
    EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(15)) << "long before the read's own 20 s";
    EXPECT_EQ(port.ClosePort(), 0);
}

}  // namespace
