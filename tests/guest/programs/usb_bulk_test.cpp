// The USB bulk link through real libusb and usbfs: a dummy_hcd gadget with
// the module's ids and one FunctionFS interface (bulk IN, bulk OUT) that the
// virtual module serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "ports/LibUsbCPort.h"
#include "sim_wire.h"
#include "support/ffs_gadget.h"

using namespace std::chrono_literals;
using lirex::guest::FfsGadget;

namespace {

constexpr unsigned kVendor = KREL_USB_VID;
constexpr uint8_t kGetSensingState = 0x1C;

class BulkGadget : public ::testing::Test {
protected:
    void SetUp() override {
        LirexSim_Reset();
        m_gadget = std::make_unique<FfsGadget>(kVendor, LibUsbCPort::kProductId, "BULK0001");
    }
    void TearDown() override { m_gadget.reset(); }

    // Reads until one whole reply has arrived or the limit passed.
    static std::vector<simtest::WirePacket> readReplies(LibUsbCPort& port, std::chrono::seconds limit) {
        simtest::Bytes stream;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            uint8_t buffer[4096];
            int32_t length = 0;
            const uint32_t size = sizeof buffer;
            int32_t rc = port.ReadPort(buffer, &length, &size);
            if (rc == 0) stream.insert(stream.end(), buffer, buffer + length);
            else if (rc != -4) break;
            auto packets = simtest::packets_in(stream);
            if (!packets.empty()) return packets;
        }
        return {};
    }

    std::unique_ptr<FfsGadget> m_gadget;
};

TEST_F(BulkGadget, PortFindsTheModuleAndCarriesACommand) {
    LibUsbCPort port;
    UsbDeviceRecord records[4] = {};
    int32_t found = 0;
    ASSERT_EQ(port.EnumerateDevices(4, &found, records), 0);
    // found counts every device on the bus (the root hub too); the module's
    // record sits at its place in the list.
    ASSERT_GE(found, 2);
    const auto module = std::find_if(records, records + 4, [](const UsbDeviceRecord& r) { return r.productId == 3; });
    ASSERT_NE(module, records + 4);
    EXPECT_STREQ(module->serialNumber, "BULK0001");

    ASSERT_EQ(port.OpenPort(), 0);
    auto command = simtest::command_packet(kGetSensingState, simtest::Params().u8(0).bytes, 17);
    ASSERT_EQ(port.WritePort(command.data(), static_cast<uint32_t>(command.size())), 0);
    auto replies = readReplies(port, 5s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence(), 17);
    EXPECT_EQ(replies[0].status(), 0);
    EXPECT_EQ(port.ClosePort(), 0);
}

TEST_F(BulkGadget, UnbindDuringAReadEndsTheLinkAndTheNextOpenFails) {
    LibUsbCPort port;
    ASSERT_EQ(port.OpenPort(), 0);
    std::atomic<bool> reading{true};
    auto reader = std::async(std::launch::async, [&] {
        int32_t rc = 0;
        while (reading) {
            uint8_t buffer[512];
            int32_t length = 0;
            const uint32_t size = sizeof buffer;
            rc = port.ReadPort(buffer, &length, &size);
            if (rc != 0 && rc != -4) break;
        }
        return rc;
    });
    std::this_thread::sleep_for(500ms);  // several 400 ms reads in flight and timed out
    m_gadget->unbind();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the read did not end";
    reading = false;
    EXPECT_EQ(reader.get(), -10);
    port.CancelRead();
    port.ClosePort();

    LibUsbCPort next;
    EXPECT_NE(next.OpenPort(), 0) << "opened a module that is gone";
    next.ClosePort();

    // Bound again, the same face serves a new link.
    m_gadget->bind();
    LibUsbCPort again;
    ASSERT_EQ(again.OpenPort(), 0);
    auto command = simtest::command_packet(kGetSensingState, simtest::Params().u8(0).bytes, 5);
    ASSERT_EQ(again.WritePort(command.data(), static_cast<uint32_t>(command.size())), 0);
    auto replies = readReplies(again, 5s);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence(), 5);
    again.ClosePort();
}

// The library's USB connection on the same gadget, through the exports.
class BulkLibrary : public BulkGadget {
protected:
    void SetUp() override {
        BulkGadget::SetUp();
        ASSERT_EQ(Lirex_OpenLibrary(&m_lib), 0);
    }
    void TearDown() override {
        if (m_lib) EXPECT_EQ(Lirex_CloseLibrary(m_lib), 0);
        BulkGadget::TearDown();
    }

    lirex::limits::test::ScopedShortLimits m_shortWaits{5, 16};
    void* m_lib = nullptr;
};

TEST_F(BulkLibrary, CommandsTravelOverBulkEndpoints) {
    void* conn = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(m_lib, Lirex_USBInfo{4, "BULK0001"}, &conn), 0);
    Lirex_TofPulsingConfig config{1, 40, 2, 8, 3, 4}, back{};
    EXPECT_EQ(Lirex_SetTofPulsingConfig(conn, &config, 0), 0);
    EXPECT_EQ(Lirex_GetTofPulsingConfig(conn, &back, 0), 0);
    EXPECT_EQ(back.mode, 1u);
    EXPECT_EQ(back.pulsesPerLine, 40);
    EXPECT_EQ(back.interleave, 2u);
    EXPECT_EQ(back.pulsingParam, 8u);
    // 20,000 bytes of calibration: five chunks, each a bulk transfer of
    // several packets in both directions.
    std::vector<uint8_t> blob(20000), read(65536);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i ^ (i >> 8));
    EXPECT_EQ(Lirex_SetCalData(conn, static_cast<uint32_t>(blob.size()), blob.data()), 0);
    uint32_t size = 0;
    EXPECT_EQ(Lirex_GetCalData(conn, &size, read.data()), 0);
    ASSERT_EQ(size, blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), read.begin()));
    EXPECT_EQ(Lirex_CloseConnection(conn), 0);
}

TEST_F(BulkLibrary, UnplugEndsTheLinkAndTheNextOpenFailsCleanly) {
    void* conn = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(m_lib, Lirex_USBInfo{4, "BULK0001"}, &conn), 0);
    uint32_t state = 0;
    ASSERT_EQ(Lirex_GetSensingState(conn, &state, 0), 0);
    std::this_thread::sleep_for(300ms);  // the reader waits in a bulk IN read
    m_gadget->unbind();
    std::this_thread::sleep_for(500ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Lirex_GetSensingState(conn, &state, 0), -10) << "a command over an unplugged link";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // The lost link's handler is gone, so its close fails and the record
    // stays; but its key is not blocked: an open with it releases the dead
    // record and tries the module again (still unplugged, so it fails).
    EXPECT_EQ(Lirex_CloseConnection(conn), -1);
    void* again = nullptr;
    EXPECT_EQ(Lirex_OpenConnectionUsb(m_lib, Lirex_USBInfo{4, "BULK0001"}, &again), -1);
    EXPECT_EQ(Lirex_CloseConnection(conn), 0) << "the released record's handle stays safe to close";
    EXPECT_EQ(Lirex_CloseLibrary(m_lib), 0);
    m_lib = nullptr;

    // With the module still unplugged a fresh library finds nothing: no
    // bulk device and no HID fallback.
    ASSERT_EQ(Lirex_OpenLibrary(&m_lib), 0);
    started = std::chrono::steady_clock::now();
    const LIREX_RC missing = Lirex_OpenConnectionUsb(m_lib, Lirex_USBInfo{4, "BULK0001"}, &again);
    std::printf("open without a module: %d\n", missing);
    EXPECT_NE(missing, 0);
    EXPECT_NE(missing, -9);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

    // Plugged in again, the module answers on a new connection.
    m_gadget->bind();
    ASSERT_EQ(Lirex_OpenConnectionUsb(m_lib, Lirex_USBInfo{4, "BULK0001"}, &again), 0);
    EXPECT_EQ(Lirex_GetSensingState(again, &state, 0), 0);
    EXPECT_EQ(Lirex_CloseConnection(again), 0);
}

}  // namespace
