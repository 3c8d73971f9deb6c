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

#include "lirex/lirex_sim.h"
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

}  // namespace
