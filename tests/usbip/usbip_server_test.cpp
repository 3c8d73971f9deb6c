// The USB/IP server against a host played by the test over a socket pair:
// the 48-byte headers, descriptors on endpoint 0, transfers answered by the
// model, and the rule that an unlinked transfer is never answered.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "sim/control/virtual_module.h"
#include "sim/usbip/link_models.h"
#include "sim/usbip/usbip_server.h"
#include "sim/usbip/uvc_model.h"

namespace {

using namespace lirex::sim::usbip;
using lirex::sim::UniqueFd;

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

uint32_t get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

std::vector<uint8_t> submit(uint32_t seqnum, uint32_t direction, uint32_t endpoint, uint32_t length,
                            const uint8_t setup[8] = nullptr)
{
    std::vector<uint8_t> h;
    put32(h, kCmdSubmit);
    put32(h, seqnum);
    put32(h, 0x00090001);
    put32(h, direction);
    put32(h, endpoint);
    put32(h, 0);
    put32(h, length);
    put32(h, 0);
    put32(h, endpoint == 0 ? 0 : 0xFFFFFFFF);  // non-isochronous: -1 packets
    put32(h, 0);
    for (int i = 0; i < 8; ++i) {
        h.push_back(setup != nullptr ? setup[i] : 0);
    }
    return h;
}

std::vector<uint8_t> unlink(uint32_t seqnum, uint32_t victim)
{
    std::vector<uint8_t> h;
    put32(h, kCmdUnlink);
    put32(h, seqnum);
    put32(h, 0x00090001);
    put32(h, 0);
    put32(h, 0);
    put32(h, victim);
    h.resize(kHeaderBytes, 0);
    return h;
}

// A device model whose endpoint 1 IN transfers wait until the test answers
// them by hand.
class HeldModel final : public DeviceModel {
public:
    std::span<const uint8_t> device_descriptor() const override { return device_; }
    std::span<const uint8_t> configuration_descriptor() const override { return device_; }
    std::u16string string(uint8_t index) const override { return index == 2 ? u"held" : u""; }
    int32_t control(const SetupPacket&, std::span<const uint8_t>, std::vector<uint8_t>&) override
    {
        return kStatusStall;
    }
    void set_configuration(uint8_t) override {}
    int32_t set_interface(uint8_t, uint8_t) override { return 0; }
    void submit(Urb urb, UrbCompleter& done) override
    {
        std::lock_guard lock(mutex_);
        held_.push_back(urb.command.seqnum);
        done_ = &done;
    }
    void cancel(uint32_t seqnum) override
    {
        std::lock_guard lock(mutex_);
        cancelled_.push_back(seqnum);
    }
    void stop() override {}
    // Answers a transfer even if it was unlinked: the server must drop it.
    void answer(uint32_t seqnum)
    {
        std::lock_guard lock(mutex_);
        const uint8_t data[3] = {1, 2, 3};
        done_->complete(seqnum, 0, data);
    }
    std::vector<uint32_t> cancelled()
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }
    size_t held()
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }

private:
    std::vector<uint8_t> device_ = {18, 1, 0, 2};
    std::mutex mutex_;
    std::vector<uint32_t> held_;
    std::vector<uint32_t> cancelled_;
    UrbCompleter* done_ = nullptr;
};

class UsbIpServerTest : public ::testing::Test {
protected:
    void start(std::unique_ptr<DeviceModel> model)
    {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        host_ = UniqueFd(pair[0]);
        int32_t rc = 0;
        server_ = UsbIpServer::start(UniqueFd(pair[1]), std::move(model), &rc);
        ASSERT_NE(server_, nullptr);
        ASSERT_EQ(rc, 0);
    }
    void send(const std::vector<uint8_t>& bytes)
    {
        ASSERT_EQ(::write(host_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads one answer (header and the IN data it announces), or an empty
    // vector when none comes within the limit.
    std::vector<uint8_t> answer(int limit_ms = 2000)
    {
        std::vector<uint8_t> out(kHeaderBytes);
        if (!read_exact(out.data(), kHeaderBytes, limit_ms)) {
            return {};
        }
        if (get32(out.data()) == kRetSubmit) {
            const uint32_t actual = get32(out.data() + 24);
            // Only IN answers carry data; the tests make their OUT ones empty.
            if (actual > 0 && pending_in_) {
                out.resize(kHeaderBytes + actual);
                if (!read_exact(out.data() + kHeaderBytes, actual, limit_ms)) {
                    return {};
                }
            }
        }
        return out;
    }
    bool read_exact(uint8_t* data, size_t size, int limit_ms)
    {
        size_t got = 0;
        while (got < size) {
            pollfd fd{host_.get(), POLLIN, 0};
            if (::poll(&fd, 1, limit_ms) <= 0) {
                return false;
            }
            const ssize_t n = ::read(host_.get(), data + got, size - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    }

    UniqueFd host_;
    std::unique_ptr<UsbIpServer> server_;
    bool pending_in_ = true;
};

TEST_F(UsbIpServerTest, DescriptorsComeBackOnEndpointZero)
{
    // The second module, so that its own serial number is what comes back.
    start(make_bulk_link_model(lirex::sim::module_at(1)));
    const uint8_t get_device[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
    send(submit(7, kDirIn, 0, 18, get_device));
    const auto device = answer();
    ASSERT_EQ(device.size(), kHeaderBytes + 18);
    EXPECT_EQ(get32(device.data()), kRetSubmit);
    EXPECT_EQ(get32(device.data() + 4), 7u);
    EXPECT_EQ(get32(device.data() + 20), 0u);  // status
    EXPECT_EQ(device[kHeaderBytes + 8] | device[kHeaderBytes + 9] << 8, KREL_USB_VID);
    EXPECT_EQ(device[kHeaderBytes + 10] | device[kHeaderBytes + 11] << 8, kBulkProduct);

    const uint8_t get_serial[8] = {0x80, 0x06, 0x03, 0x03, 0x09, 0x04, 255, 0};
    send(submit(8, kDirIn, 0, 255, get_serial));
    const auto serial = answer();
    ASSERT_EQ(serial.size(), kHeaderBytes + 2 + 8 * 2);  // "LXV-0002"
    EXPECT_EQ(serial[kHeaderBytes + 2], 'L');
    EXPECT_EQ(serial[kHeaderBytes + 16], '2');

    // A request the device does not know stalls.
    const uint8_t unknown[8] = {0x80, 0x33, 0, 0, 0, 0, 4, 0};
    send(submit(9, kDirIn, 0, 4, unknown));
    const auto stall = answer();
    ASSERT_EQ(stall.size(), kHeaderBytes);
    EXPECT_EQ(static_cast<int32_t>(get32(stall.data() + 20)), kStatusStall);
}

TEST_F(UsbIpServerTest, AnUnlinkedTransferIsNeverAnswered)
{
    auto model = std::make_unique<HeldModel>();
    HeldModel* held = model.get();
    start(std::move(model));
    send(submit(20, kDirIn, 1, 64));
    send(submit(21, kDirIn, 1, 64));
    for (int i = 0; i < 200 && held->held() < 2; ++i) {
        ::usleep(5000);
    }
    ASSERT_EQ(held->held(), 2u);
    send(unlink(22, 20));
    const auto unlinked = answer();
    ASSERT_EQ(unlinked.size(), kHeaderBytes);
    EXPECT_EQ(get32(unlinked.data()), kRetUnlink);
    EXPECT_EQ(get32(unlinked.data() + 4), 22u);
    EXPECT_EQ(static_cast<int32_t>(get32(unlinked.data() + 20)), kStatusReset);
    for (int i = 0; i < 200 && held->cancelled().empty(); ++i) {
        ::usleep(5000);
    }
    EXPECT_EQ(held->cancelled(), std::vector<uint32_t>{20});

    // The model answers both; only the one still linked reaches the host.
    held->answer(20);
    held->answer(21);
    const auto done = answer();
    ASSERT_EQ(done.size(), kHeaderBytes + 3);
    EXPECT_EQ(get32(done.data() + 4), 21u);
    EXPECT_TRUE(answer(200).empty());

    // Unlinking a transfer already answered says so with status 0.
    send(unlink(23, 21));
    const auto late = answer();
    ASSERT_EQ(late.size(), kHeaderBytes);
    EXPECT_EQ(get32(late.data() + 20), 0u);
}

TEST_F(UsbIpServerTest, ABadCommandOrAHangUpEndsServing)
{
    start(make_bulk_link_model(lirex::sim::virtual_module()));
    std::vector<uint8_t> junk(kHeaderBytes, 0xEE);
    send(junk);
    for (int i = 0; i < 200 && server_->serving(); ++i) {
        ::usleep(5000);
    }
    EXPECT_FALSE(server_->serving());
    EXPECT_EQ(server_->end_reason(), "a command the server does not know");
    // The server hung up: the host reads the end of the stream.
    uint8_t byte = 0;
    EXPECT_EQ(::read(host_.get(), &byte, 1), 0);
}

// A probe SET_CUR whose data stage is empty (a broken host, or one that
// sends it as an IN transfer) is settled like one of all zeros: the
// device's first format. Its empty data once reached memcpy as a null
// pointer, which the sanitizer build stops on.
TEST_F(UsbIpServerTest, AVideoProbeSetWithoutDataSettlesOnTheFirstFormat)
{
    auto model = make_uvc_model(VideoTransfer::Bulk, lirex::sim::virtual_module());
    ASSERT_NE(model, nullptr);
    start(std::move(model));
    pending_in_ = false;
    const uint8_t out_probe[8] = {0x21, 0x01, 0x00, 0x01, 0x01, 0x00, 0, 0};
    const uint8_t in_probe[8] = {0xA1, 0x01, 0x00, 0x01, 0x01, 0x00, 0, 0};
    send(submit(5, kDirOut, 0, 0, out_probe));
    send(submit(6, kDirIn, 0, 26, in_probe));
    for (const uint32_t seqnum : {5u, 6u}) {
        const auto done = answer();
        ASSERT_EQ(done.size(), kHeaderBytes);
        EXPECT_EQ(get32(done.data() + 4), seqnum);
        EXPECT_EQ(get32(done.data() + 20), 0u);
    }
    EXPECT_TRUE(server_->serving());
}

}  // namespace
