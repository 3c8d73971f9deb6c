// The HID link through hidraw: a dummy_hcd gadget with the module's HID ids
// and 64-byte reports, served by the virtual module on /dev/hidg0; the
// host's usbhid driver gives /dev/hidrawN.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "ports/CUsbPort.h"
#include "sim/fd/report_face.h"
#include "sim_wire.h"
#include "support/configfs_gadget.h"

using namespace std::chrono_literals;
using lirex::guest::ConfigfsGadget;

namespace {

constexpr unsigned kVendor = KREL_USB_VID;
constexpr uint8_t kGetSensingState = 0x1C, kSetCal = 0x27, kGetCal = 0x28;

// Vendor page, one 64-byte input and one 64-byte output report, no ids.
const unsigned char kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0};

// The two ends come up in a fixed order: the gadget is bound, its node /dev/hidg0 is opened and
// served by the face, and then the host's hidraw node for the same ids is awaited. A test body
// starts with both ends in place.
class HidGadget : public ::testing::Test {
protected:
    void SetUp() override {
        LirexSim_Reset();
        m_gadget = std::make_unique<ConfigfsGadget>("lirex_hid", kVendor, CUsbPort::kProductId, "HID00001");
        // The descriptor holds zero bytes, the second one already, so the string is built with an
        // explicit length; taken as a plain C string it would end after 0x06.
        m_gadget->addFunction(
            "hid.usb0", {{"protocol", "0"},
                         {"subclass", "0"},
                         {"report_length", "64"},
                         {"report_desc", std::string(reinterpret_cast<const char*>(kReportDescriptor),
                                                     sizeof kReportDescriptor)}});
        m_gadget->bind();
        ASSERT_TRUE(lirex::guest::waitForPath("/dev/hidg0", 5s));
        int32_t rc = 0;
        m_face = lirex::sim::ReportFace::start(
            lirex::sim::UniqueFd(::open("/dev/hidg0", O_RDWR | O_CLOEXEC)), 64, &rc);
        ASSERT_TRUE(m_face) << rc;
        // Up to 250 tries 20 ms apart give the host about 5 s to make the node. The assertion
        // below looks once more, so running out of tries fails the setup.
        for (int i = 0; i < 250 && lirex::guest::findUsbNode("hidraw", kVendor, CUsbPort::kProductId).empty(); ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(lirex::guest::findUsbNode("hidraw", kVendor, CUsbPort::kProductId).empty())
            << "usbhid did not bind to the gadget";
    }
    // The face was given the descriptor of /dev/hidg0, so it goes before the gadget that provides
    // that node.
    void TearDown() override {
        m_face.reset();
        m_gadget.reset();
    }

    // Sends one command and gathers input reports until a whole packet can be parsed. An empty
    // result stands for a failed write, a nonzero read result or 10 s without a complete reply, so
    // callers check the count before they index.
    static std::vector<simtest::WirePacket> ask(CUsbPort& port, const simtest::Bytes& command) {
        if (port.WritePort(command.data(), static_cast<uint32_t>(command.size())) != 0) return {};
        simtest::Bytes stream;
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            uint8_t buffer[64];
            int32_t length = 0;
            const uint32_t size = sizeof buffer;
            if (port.ReadPort(buffer, &length, &size) != 0) break;
            stream.insert(stream.end(), buffer, buffer + length);
            // The bytes so far are parsed again after each report, because a long reply is
            // complete only with its last one: 4004 data bytes do not fit in 62 reports, which
            // hold 3968.
            auto packets = simtest::packets_in(stream);
            if (!packets.empty()) return packets;
        }
        return {};
    }

    std::unique_ptr<ConfigfsGadget> m_gadget;
    std::unique_ptr<lirex::sim::ReportFace> m_face;
};

TEST_F(HidGadget, PortFindsTheModuleAndCarriesCommandsAcrossManyReports) {
    CUsbPort port;
    UsbDeviceRecord records[4] = {};
    int32_t found = 0;
    ASSERT_EQ(port.EnumerateDevices(4, &found, records), 0);
    const auto module = std::find_if(records, records + 4, [](const UsbDeviceRecord& r) { return r.productId == 4; });
    ASSERT_NE(module, records + 4) << found << " devices";
    EXPECT_STREQ(module->serialNumber, "HID00001");

    ASSERT_EQ(port.OpenPort(), 0);
    auto replies = ask(port, simtest::command_packet(kGetSensingState, simtest::Params().u8(0).bytes, 9));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence(), 9);
    EXPECT_EQ(replies[0].status(), 0);

    // A 4000-byte calibration chunk: about 63 reports to the module and as
    // many back, the last of each padded.
    simtest::Bytes block(4000, 0);
    // Bytes 0 to 299 get the pattern 1, 8, 15 and so on modulo 256 (index 37 gives 260, stored as
    // 4); the other 3700 stay zero.
    for (size_t i = 0; i < 300; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    replies = ask(port, simtest::command_packet(kSetCal, simtest::Params().u32(0).u32(300).u32(300).raw(block).bytes, 10));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), 0);
    replies = ask(port, simtest::command_packet(kGetCal, simtest::Params().u32(0).u32(4000).bytes, 11));
    ASSERT_EQ(replies.size(), 1u);
    // The reply data is a 4-byte little-endian size, here the 300 sent above, followed by a full
    // 4000-byte block, of which the first 300 bytes are compared.
    ASSERT_EQ(replies[0].data().size(), 4u + 4000u);
    EXPECT_EQ(simtest::get_le(replies[0].data(), 0, 4), 300u);
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 300, replies[0].data().begin() + 4));
    EXPECT_EQ(port.ClosePort(), 0);
}

// No bulk face on the bus: the library's USB connection falls back to the
// HID port and runs its commands over hidraw.
TEST_F(HidGadget, UsbConnectionFallsBackToHidAndRunsCommands) {
    lirex::limits::test::ScopedShortLimits shortWaits(5, 16);
    void* lib = nullptr;
    ASSERT_EQ(Lirex_OpenLibrary(&lib), 0);
    void* conn = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(lib, Lirex_USBInfo{4, "HID00001"}, &conn), 0);
    // format starts at 9, outside the accepted 0 to 5, so a call that reports success without
    // writing it still fails the test.
    uint32_t scale = 0, format = 9;
    EXPECT_EQ(Lirex_SetDOutBScale(conn, 4096, 0), 0);
    EXPECT_EQ(Lirex_GetDOutBScale(conn, &scale, 0), 0);
    EXPECT_EQ(scale, 4096u);
    EXPECT_EQ(Lirex_GetTofDataFormat(conn, &format, 0), 0);
    EXPECT_LE(format, 5u);
    uint8_t poke[7] = {0x11, 0x22, 0x33, 0, 0, 0, 0}, peek[7] = {};
    EXPECT_EQ(Lirex_SpiPoke(conn, 1, 0x40, 3, poke), 0);
    EXPECT_EQ(Lirex_SpiPeek(conn, 1, 0x40, 3, peek), 0);
    EXPECT_TRUE(std::equal(poke, poke + 3, peek));
    std::vector<uint8_t> blob(5000), back(65536);
    // The values run from 255 down to 5 and repeat after 251 bytes. Byte 4000 is therefore 20 and
    // not 255, so a second chunk stored in place of the first would show.
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(255 - i % 251);
    EXPECT_EQ(Lirex_SetCalData(conn, static_cast<uint32_t>(blob.size()), blob.data()), 0);
    uint32_t size = 0;
    EXPECT_EQ(Lirex_GetCalData(conn, &size, back.data()), 0);
    ASSERT_EQ(size, blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), back.begin()));
    EXPECT_EQ(Lirex_CloseConnection(conn), 0);
    EXPECT_EQ(Lirex_CloseLibrary(lib), 0);
}

}  // namespace
