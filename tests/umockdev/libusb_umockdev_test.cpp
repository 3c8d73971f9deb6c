// The real libusb backend against an emulated module: umockdev's preload
// library stands in for the kernel's usbfs, and an ioctl handler plays the
// module's bulk endpoints, so enumeration, open, claim, a command written
// and a reply read all go through libusb itself.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/time_limits_test_seam.h"
#include "ports/LibUsbCPort.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Device, configuration, interface (vendor class, two endpoints), bulk IN
// 0x81 and bulk OUT 0x01 of the module's bulk face.
std::string module_record()
{
    // The vendor id goes into the descriptor low byte first: 0x1234 would become "3412". Four
    // digits and the terminator fill the array.
    char vid[5];
    std::snprintf(vid, sizeof vid, "%02x%02x", KREL_USB_VID & 0xFF, (KREL_USB_VID >> 8) & 0xFF);
    // The doubled backslash leaves a literal \n in the record, which umockdev turns into the
    // newline that ends a sysfs attribute. The node name 001/011 must match the path that SetUp
    // attaches the handler to.
    return std::string("P: /devices/usb1/1-1\n"
                       "N: bus/usb/001/011\n"
                       "E: SUBSYSTEM=usb\n"
                       "E: DEVTYPE=usb_device\n"
                       "E: DRIVER=usb\n"
                       "E: DEVNAME=/dev/bus/usb/001/011\n"
                       "E: BUSNUM=001\n"
                       "E: DEVNUM=011\n"
                       "A: busnum=1\\n\n"
                       "A: devnum=11\\n\n"
                       "A: speed=480\\n\n"
                       "A: bConfigurationValue=1\\n\n"
                       "H: descriptors=12010002000000") +
           "40" + vid + "0300" + "0001010203" + "01" +
           "0902200001010080" + "32" +
           "0904000002ff000000" +
           "0705810200020" + "0" +
           "0705010200020" + "0" + "\n";
}

// The module's end of usbfs: URBs submitted by libusb, completed when the
// module has something for them, reaped in order.
class EmulatedModule {
public:
    EmulatedModule()
    {
        m_handler = umockdev_ioctl_base_new();
        // The handler keeps this raw pointer, so the object must stay at its address for as long
        // as requests can arrive.
        g_object_connect(m_handler, "signal-after::handle-ioctl", G_CALLBACK(&on_ioctl), this,
                         nullptr);
    }
    // Whatever libusb never reaped still holds its references here. An URB sits in one of the two
    // queues at a time, so none is released twice.
    ~EmulatedModule()
    {
        for (auto& u : m_flying) {
            release(u);
        }
        for (auto& u : m_done) {
            release(u);
        }
        g_object_unref(m_handler);
    }
    UMockdevIoctlBase* handler() { return m_handler; }

    // Hands the reply to a read that is already waiting, or keeps it until one is submitted.
    void queue_reply(Bytes bytes)
    {
        std::lock_guard lock(m_mutex);
        m_replies.push_back(std::move(bytes));
        complete_reads_locked();
    }
    // Returns a copy taken under the lock, so the test can inspect it while the handler goes on
    // adding writes.
    std::vector<Bytes> received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    int claims()
    {
        std::lock_guard lock(m_mutex);
        return m_claims;
    }
    // Bit 0x80 of the endpoint address marks the IN direction, so this tells whether a read has
    // arrived and is still unanswered.
    bool read_pending()
    {
        std::lock_guard lock(m_mutex);
        for (const auto& u : m_flying) {
            if (u.endpoint & 0x80) {
                return true;
            }
        }
        return false;
    }

private:
    // Owns one reference to the URB and one to its buffer, but copies do not add any. Moving an
    // entry between queues therefore passes ownership on, and release must run once for the last
    // holder.
    struct Urb {
        UMockdevIoctlData* urb = nullptr;
        UMockdevIoctlData* buffer = nullptr;
        uint8_t endpoint = 0;
    };

    static void release(Urb& u)
    {
        umockdev_ioctl_data_unref(u.buffer);
        umockdev_ioctl_data_unref(u.urb);
    }
    static usbdevfs_urb* view(const Urb& u) { return reinterpret_cast<usbdevfs_urb*>(u.urb->data); }

    // The caller must hold m_mutex, which is not recursive. Pairs the oldest reply with the oldest
    // waiting read, one reply for each URB, until either runs out.
    void complete_reads_locked()
    {
        for (auto it = m_flying.begin(); it != m_flying.end() && !m_replies.empty();) {
            if ((it->endpoint & 0x80) == 0) {
                ++it;
                continue;
            }
            Bytes reply = std::move(m_replies.front());
            m_replies.pop_front();
            usbdevfs_urb* urb = view(*it);
            // A reply longer than the URB's buffer is cut and the rest dropped; a shorter one sets
            // actual_length to its own size, such as 10 for a 10-byte reply.
            const size_t n = std::min<size_t>(reply.size(), static_cast<size_t>(urb->buffer_length));
            std::memcpy(it->buffer->data, reply.data(), n);
            urb->actual_length = static_cast<int>(n);
            urb->status = 0;
            m_done.push_back(*it);
            // erase returns the next entry, which is why the loop header does not advance the
            // iterator.
            it = m_flying.erase(it);
        }
    }

    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        return static_cast<EmulatedModule*>(self)->handle(client);
    }

    gboolean handle(UMockdevIoctlClient* client)
    {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // Held for the whole request, so a submit, discard or reap sees the queues in a consistent
        // state against queue_reply and the test's queries.
        std::lock_guard lock(m_mutex);
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
            *reinterpret_cast<guint32*>(caps->data) =
                USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
            umockdev_ioctl_data_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER:
            // No kernel driver holds the interface: nothing to detach.
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return TRUE;
        case USBDEVFS_DISCONNECT_CLAIM:  // the claim with automatic driver detaching
        case USBDEVFS_CLAIMINTERFACE:
            // Both ways of claiming count alike, so the test does not depend on which one libusb
            // picks.
            ++m_claims;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_RELEASEINTERFACE:
            --m_claims;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB: {
            Urb u;
            u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
            usbdevfs_urb* urb = view(u);
            // The data pointer lies inside the URB, so the URB has to be resolved first: it
            // supplies both the place of the pointer and the length to copy.
            u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                                   static_cast<gsize>(urb->buffer_length), nullptr);
            u.endpoint = urb->endpoint;
            // A refused URB enters no queue, so its references must be dropped here.
            if (urb->type != USBDEVFS_URB_TYPE_BULK) {
                release(u);
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            // A write is finished at once but still has to be reaped, so it goes straight to
            // m_done. Each OUT URB becomes one entry in m_received.
            if ((u.endpoint & 0x80) == 0) {
                m_received.emplace_back(u.buffer->data, u.buffer->data + urb->buffer_length);
                urb->actual_length = urb->buffer_length;
                urb->status = 0;
                m_done.push_back(u);
            } else {
                m_flying.push_back(u);
                // A reply may have been queued before this read came; without this call the read
                // would wait for the next one.
                complete_reads_locked();
            }
            // This answers the submission alone. The outcome of the transfer follows when it is
            // reaped.
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_DISCARDURB: {
            // The argument is the URB's own address.
            const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
            // Only waiting reads can be discarded. An URB that is already in m_done is not found
            // and gets EINVAL, and its result stays there to be reaped.
            for (auto it = m_flying.begin(); it != m_flying.end(); ++it) {
                if (it->urb->client_addr == address) {
                    // A discarded URB is still reaped, with the status usbfs gives a cancelled
                    // one, so it moves to m_done instead of being released.
                    view(*it)->status = -ENOENT;
                    view(*it)->actual_length = 0;
                    m_done.push_back(*it);
                    m_flying.erase(it);
                    umockdev_ioctl_client_complete(client, 0, 0);
                    return TRUE;
                }
            }
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        }
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Neither variant waits here: with nothing finished, both get EAGAIN.
            if (m_done.empty()) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                return TRUE;
            }
            Urb u = m_done.front();
            m_done.pop_front();
            UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
            // Points the caller's result at the URB it submitted, so libusb recognises its own
            // transfer and finds the status and length set earlier.
            umockdev_ioctl_data_set_ptr(pointer, 0, u.urb);
            umockdev_ioctl_data_unref(pointer);
            umockdev_ioctl_client_complete(client, 0, 0);
            // The entry has left m_done, so this is its last holder.
            release(u);
            return TRUE;
        }
        default:
            return FALSE;
        }
    }

    UMockdevIoctlBase* m_handler = nullptr;
    // Guards the queues, the received writes and the claim count below.
    std::mutex m_mutex;
    // Reads submitted and not yet answered, oldest first.
    std::deque<Urb> m_flying;
    // Finished or discarded URBs in the order they will be reaped.
    std::deque<Urb> m_done;
    std::deque<Bytes> m_replies;
    std::vector<Bytes> m_received;
    // Claims minus releases, so 0 means the interface is free.
    int m_claims = 0;
};

class LibusbUnderUmockdev : public testing::Test {
protected:
    void SetUp() override
    {
        m_testbed = umockdev_testbed_new();
        ASSERT_NE(m_testbed, nullptr);
        // The handler must be in place before the device appears.
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(m_testbed, "/dev/bus/usb/001/011",
                                                  m_module.handler(), nullptr));
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(m_testbed, module_record().c_str(), &error))
            << (error != nullptr ? error->message : "");
    }
    // The testbed goes first, while m_module, which its handler points to, still exists; members
    // are destroyed after TearDown.
    void TearDown() override { g_clear_object(&m_testbed); }

    UMockdevTestbed* m_testbed = nullptr;
    EmulatedModule m_module;
};

TEST_F(LibusbUnderUmockdev, OpensClaimsWritesAndReadsThroughLibusb)
{
    lirex::limits::test::ScopedShortLimits limits(1);
    LibUsbCPort port(lirex::platform::libusb_usb_backend());
    ASSERT_EQ(port.OpenPort(), 0);
    EXPECT_EQ(m_module.claims(), 1);
    // A second open of an open port is refused with its own code.
    EXPECT_EQ(port.OpenPort(), -9);

    const Bytes command = {0xC0, 0x00, 0x02, 0x10, 0x05, 0x29, 0x29, 0x01, 0x1C, 0x00, 0x7A};
    ASSERT_EQ(port.WritePort(command.data(), static_cast<uint32_t>(command.size())), 0);
    // The command must arrive whole, in a single URB.
    ASSERT_EQ(m_module.received().size(), 1u);
    EXPECT_EQ(m_module.received()[0], command);

    const Bytes reply = {0xC0, 0x02, 0x00, 0x10, 0x04, 0x29, 0x29, 0x41, 0x00, 0x4F};
    // Queued before any read exists, so the reply waits in m_replies until ReadPort submits its
    // URB.
    m_module.queue_reply(reply);
    std::vector<uint8_t> buffer(1048582);
    const uint32_t size = static_cast<uint32_t>(buffer.size());
    int32_t length = 0;
    ASSERT_EQ(port.ReadPort(buffer.data(), &length, &size), 0);
    // The length is that of the reply, not of the much larger buffer.
    ASSERT_EQ(length, static_cast<int32_t>(reply.size()));
    EXPECT_TRUE(std::equal(reply.begin(), reply.end(), buffer.begin()));

    EXPECT_EQ(port.ClosePort(), 0);
    // Closing has to give the interface back, not merely forget the handle.
    EXPECT_EQ(m_module.claims(), 0);
}

TEST_F(LibusbUnderUmockdev, SilentModuleTimesOutAndCancelEndsAWaitingRead)
{
    lirex::limits::test::ScopedShortLimits limits(4);  // USB read 100 ms
    LibUsbCPort port(lirex::platform::libusb_usb_backend());
    ASSERT_EQ(port.OpenPort(), 0);
    std::vector<uint8_t> buffer(4096);
    const uint32_t size = static_cast<uint32_t>(buffer.size());
    int32_t length = 0;

    const auto start = Clock::now();
    // No reply is queued, so the URB stays in m_flying until the limit passes and libusb discards
    // it.
    EXPECT_EQ(port.ReadPort(buffer.data(), &length, &size), -4);
    // Slightly below the 100 ms limit, to leave room for timer rounding.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));

    lirex::limits::time_limits().usb_read_ms = 20000;
    auto reader = std::async(std::launch::async,
                             [&] { return port.ReadPort(buffer.data(), &length, &size); });
    // Waits until the new read has reached the module, so that the cancel meets a transfer in
    // flight. The timed-out URB must have left m_flying by now, or this would pass too early.
    while (!m_module.read_pending()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto cancelled = Clock::now();
    port.CancelRead();
    // A cancelled read is told apart from one that timed out, which returned -4 above.
    EXPECT_EQ(reader.get(), -10);
    EXPECT_LT(Clock::now() - cancelled, std::chrono::seconds(15)) << "long before the read's own 20 s";
}

}  // namespace
