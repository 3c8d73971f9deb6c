/*
 * Runs the three ports against the simulator's faces and checks that the same two commands get the
 * same replies over USB bulk, HID and RFCOMM. exchange writes both packets, and replies gathers
 * the bytes that come back until enough whole packets are found. Other tests switch on simulated
 * faults that remove a face or cut a link. Faults and simulator state outlive a single test, so
 * the fixture clears them after each one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "ports/CBTPort.h"
#include "ports/CUsbPort.h"
#include "ports/LibUsbCPort.h"
#include "sim/control/faults.h"
#include "sim/links/hid_face.h"
#include "sim/links/rfcomm_face.h"
#include "sim/links/usb_bulk_face.h"
#include "sim/sim_wire.h"

namespace {

using simtest::Bytes;
using simtest::command_packet;
using simtest::packets_in;
using simtest::Params;

constexpr uint8_t kSetSensingState = 0x1B;
constexpr uint8_t kGetSensingState = 0x1C;

// Reads until `count` replies have arrived or a read ends the link.
std::vector<simtest::WirePacket> replies(CPort& port, size_t count)
{
    // Replies need not line up with reads, as a HID report holds at most 64 data bytes. The bytes
    // are collected and the whole stream is searched again after each read.
    std::vector<uint8_t> stream;
    std::vector<uint8_t> buffer(1048582);
    const uint32_t size = static_cast<uint32_t>(buffer.size());
    // Limits the whole wait: a read that merely times out goes round again, so a silent face would
    // otherwise keep the loop running forever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int32_t length = 0;
        const int32_t rc = port.ReadPort(buffer.data(), &length, &size);
        if (rc == -10) {
            break;
        }
        if (rc == 0) {
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + length);
            auto found = packets_in(stream);
            if (found.size() >= count) {
                return found;
            }
        }
    }
    // May hold fewer than count packets, so callers check the size themselves.
    return packets_in(stream);
}

// Both writes come before the first read, so the link has to hold the replies. A failed ASSERT
// leaves only this function, not the test that called it.
void exchange(CPort& port)
{
    const Bytes set = command_packet(kSetSensingState, Params().u32(1).u8(0).bytes, 5);
    const Bytes get = command_packet(kGetSensingState, Params().u8(0).bytes, 6);
    ASSERT_EQ(port.WritePort(set.data(), static_cast<uint32_t>(set.size())), 0);
    ASSERT_EQ(port.WritePort(get.data(), static_cast<uint32_t>(get.size())), 0);
    const auto got = replies(port, 2);
    ASSERT_EQ(got.size(), 2u);
    // The last argument of command_packet returns in the third byte: 5 as 0x45 and 6 as 0x46,
    // which ties each reply to its command. The second reply ends in 1, 0, 0, 0, the value just
    // set, low byte first.
    EXPECT_EQ(got[0].payload, (Bytes{0x29, 0x29, 0x45, 0x00}));
    EXPECT_EQ(got[1].payload, (Bytes{0x29, 0x29, 0x46, 0x00, 1, 0, 0, 0}));
}

class LinkFaces : public testing::Test {
protected:
    // The ports are locals of the test bodies, so they are already destroyed when this runs.
    void TearDown() override
    {
        lirex::sim::clear_faults();
        LirexSim_Reset();
        lirex::sim::stop_rfcomm_links();
    }
    lirex::limits::test::ScopedShortLimits limits;
};

TEST_F(LinkFaces, BulkFaceAnswersCommands)
{
    LibUsbCPort port(lirex::sim::usb_bulk_face());
    ASSERT_EQ(port.OpenPort(), 0);
    exchange(port);
}

TEST_F(LinkFaces, HidFaceAnswersCommands)
{
    CUsbPort port(lirex::sim::hid_face());
    ASSERT_EQ(port.OpenPort(), 0);
    exchange(port);
}

TEST_F(LinkFaces, RfcommFaceAnswersCommands)
{
    CBTPort port(lirex::sim::rfcomm_face());
    ASSERT_EQ(port.OpenPort(L"00:1B:DC:4C:00:01", nullptr), 0);
    exchange(port);
}

TEST_F(LinkFaces, AbsentFaces)
{
    lirex::sim::set_fault(LIREX_SIM_FAULT_NO_BULK_FACE, 1);
    {
        LibUsbCPort bulk(lirex::sim::usb_bulk_face());
        EXPECT_EQ(bulk.OpenPort(), -2);  // only the HID face's device is on the bus
        CUsbPort hid(lirex::sim::hid_face());
        EXPECT_EQ(hid.OpenPort(), 0);
    }
    // The first fault is still set, so now both USB faces are missing and the bulk port's answer
    // changes from -2 to -1.
    lirex::sim::set_fault(LIREX_SIM_FAULT_NO_HID_FACE, 1);
    {
        LibUsbCPort bulk(lirex::sim::usb_bulk_face());
        EXPECT_EQ(bulk.OpenPort(), -1);  // an empty bus
        CUsbPort hid(lirex::sim::hid_face());
        EXPECT_EQ(hid.OpenPort(), -10);
    }
    lirex::sim::set_fault(LIREX_SIM_FAULT_NO_BT_RADIO, 1);
    CBTPort bt(lirex::sim::rfcomm_face());
    EXPECT_EQ(bt.OpenPort(L"00:1B:DC:4C:00:01", nullptr), 8);
}

TEST_F(LinkFaces, LinkLossEndsEachLinkAfterItsReply)
{
    LibUsbCPort bulk(lirex::sim::usb_bulk_face());
    CUsbPort hid(lirex::sim::hid_face());
    CBTPort bt(lirex::sim::rfcomm_face());
    ASSERT_EQ(bulk.OpenPort(), 0);
    ASSERT_EQ(hid.OpenPort(), 0);
    ASSERT_EQ(bt.OpenPort(L"00:1B:DC:4C:00:01", nullptr), 0);
    CPort* ports[] = {&bulk, &hid, &bt};
    for (CPort* port : ports) {
        SCOPED_TRACE(port == &bulk ? "bulk" : port == &hid ? "hid" : "bluetooth");
        // Set again for each port just before its command, while the ports later in the list are
        // open but idle.
        lirex::sim::set_fault(LIREX_SIM_FAULT_LINK_LOSS, 1);
        const Bytes get = command_packet(kGetSensingState, Params().u8(0).bytes, 7);
        ASSERT_EQ(port->WritePort(get.data(), static_cast<uint32_t>(get.size())), 0);
        EXPECT_EQ(replies(*port, 1).size(), 1u);
        std::vector<uint8_t> buffer(1048582);
        const uint32_t size = static_cast<uint32_t>(buffer.size());
        int32_t length = 0;
        // The reply above must still get through; the loss shows only in the read after it, as -10
        // and not as a timeout.
        EXPECT_EQ(port->ReadPort(buffer.data(), &length, &size), -10);
    }
}

}  // namespace
