/*
 * Plays a module's control link as a USB device in two forms, bulk and HID, which differ in their
 * descriptors, their endpoint 0 requests and how replies are cut. Data from an OUT transfer goes
 * straight into the module session, which answers through send(). Replies and waiting IN transfers
 * meet in two queues under one mutex, and deliver_locked() pairs them whichever side comes first.
 * The host must therefore post an IN transfer to see a reply.
 */
#include "sim/usbip/link_models.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

#include "sim/control/module_session.h"
#include "sim/control/virtual_module.h"
#include "sim/usbip/descriptors.h"

namespace lirex::sim::usbip {

namespace {

constexpr uint16_t kVendor = KREL_USB_VID;
// Must agree with the report size in kReportDescriptor; replies are cut to it and the HID
// endpoints use it as packet size.
constexpr size_t kReportBytes = 64;

// Vendor page, one 64-byte input and one 64-byte output report, no ids.
constexpr uint8_t kReportDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                                         0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,
                                         0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0};

// Widens char by char without decoding, so it suits ASCII text.
std::u16string widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// What both faces share: a module session fed from OUT transfers, and the
// session's replies handed to IN transfers as they come. `reports` cuts
// replies into zero-padded reports of that size (HID); 0 streams bytes
// (bulk).
class LinkModel : public DeviceModel, private ByteSink {
public:
    LinkModel(size_t reports, VirtualModule& module)
        : reports_(reports), serial_(module.serial()), session_(*this, module)
    {
    }

    std::u16string string(uint8_t index) const override
    {
        switch (index) {
        case kManufacturerString: return u"Krel";
        case kProductString: return reports_ != 0 ? u"Scanning module (HID)" : u"Scanning module";
        case kSerialString: return widen(serial_);
        default: return {};
        }
    }

    void set_configuration(uint8_t) override {}
    int32_t set_interface(uint8_t, uint8_t alternate) override { return alternate == 0 ? 0 : kStatusStall; }

    void submit(Urb urb, UrbCompleter& done) override
    {
        const uint32_t seqnum = urb.command.seqnum;
        // feed() runs without mutex_ held: a reply sent from within it would enter send(), which
        // takes that same non-recursive mutex.
        if (urb.command.direction == kDirOut) {
            if (session_.feed(urb.out_data) == SessionState::LinkLost) {
                lost_ = true;
            }
            // A lost link still completes the transfer with status 0; the host learns of the loss
            // when the server sees link_lost() and hangs up.
            done.complete(seqnum, 0, {});
            return;
        }
        std::lock_guard lock(mutex_);
        completer_ = &done;
        waiting_.push_back({seqnum, urb.command.transfer_length});
        deliver_locked();
    }

    void cancel(uint32_t seqnum) override
    {
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [&](const Waiting& w) { return w.seqnum == seqnum; });
    }

    void stop() override
    {
        // The session is stopped before the lock is taken, so a send() still under way can get
        // mutex_ and finish. Clearing completer_ then keeps later replies from reaching a
        // completer that may be gone.
        session_.stop();
        std::lock_guard lock(mutex_);
        waiting_.clear();
        completer_ = nullptr;
    }

    bool link_lost() const override { return lost_.load(); }

protected:
    const size_t reports_;
    const std::string serial_;

private:
    struct Waiting {
        uint32_t seqnum;
        uint32_t length;
    };

    void send(std::span<const uint8_t> bytes) override
    {
        std::lock_guard lock(mutex_);
        if (reports_ == 0) {
            replies_.insert(replies_.end(), bytes.begin(), bytes.end());
        } else {
            // The last report is padded with zeros, so replies_ grows by whole reports: a 100-byte
            // reply becomes 64 bytes, then 36 bytes and 28 zeros.
            for (size_t offset = 0; offset < bytes.size(); offset += reports_) {
                const size_t n = std::min(reports_, bytes.size() - offset);
                replies_.insert(replies_.end(), bytes.begin() + offset, bytes.begin() + offset + n);
                replies_.insert(replies_.end(), reports_ - n, 0);
            }
        }
        deliver_locked();
    }

    // Call with mutex_ held. A transfer takes what is there and does not wait to be filled: in
    // bulk form, 100 queued bytes answer a 64-byte transfer with 64 and a following 512-byte one
    // with 36. complete() runs under the lock, so it must not call back into this model.
    void deliver_locked()
    {
        while (!waiting_.empty() && !replies_.empty() && completer_ != nullptr) {
            const Waiting w = waiting_.front();
            waiting_.pop_front();
            size_t n = std::min<size_t>(w.length, replies_.size());
            // One transfer carries one report at most, even if the host asked for 512 bytes.
            if (reports_ != 0) {
                n = std::min(n, reports_);
            }
            std::vector<uint8_t> data(replies_.begin(), replies_.begin() + static_cast<ptrdiff_t>(n));
            replies_.erase(replies_.begin(), replies_.begin() + static_cast<ptrdiff_t>(n));
            completer_->complete(w.seqnum, 0, data);
        }
    }

    std::mutex mutex_;
    std::deque<Waiting> waiting_;
    std::deque<uint8_t> replies_;
    UrbCompleter* completer_ = nullptr;
    // Set by the thread that submits and read without mutex_, hence atomic.
    std::atomic<bool> lost_{false};
    // Declared last so that the queues and the mutex send() uses exist before the session and
    // outlive it.
    ModuleSession session_;
};

class BulkLinkModel final : public LinkModel {
public:
    explicit BulkLinkModel(VirtualModule& module) : LinkModel(0, module)
    {
        // The usbip:: is needed, as the member device_descriptor() would otherwise hide the free
        // function.
        device_ = usbip::device_descriptor(0, 0, 0, kVendor, kBulkProduct, 0x0100);
        DescriptorBytes d;
        configuration_header(d, 1);
        interface_descriptor(d, 0, 0, 2, 0xFF, 0, 0);
        endpoint_descriptor(d, 0x01, 0x02, 512, 0);
        endpoint_descriptor(d, 0x81, 0x02, 512, 0);
        // The total is known only now; with the standard descriptor sizes it is 9 + 9 + 7 + 7 =
        // 32.
        d.patch16(2, static_cast<uint16_t>(d.size()));
        configuration_ = d.take();
    }

    std::span<const uint8_t> device_descriptor() const override { return device_; }
    std::span<const uint8_t> configuration_descriptor() const override { return configuration_; }
    int32_t control(const SetupPacket&, std::span<const uint8_t>, std::vector<uint8_t>&) override
    {
        return kStatusStall;
    }

private:
    std::vector<uint8_t> device_;
    std::vector<uint8_t> configuration_;
};

class HidLinkModel final : public LinkModel {
public:
    explicit HidLinkModel(VirtualModule& module) : LinkModel(kReportBytes, module)
    {
        device_ = usbip::device_descriptor(0, 0, 0, kVendor, kHidProduct, 0x0100);
        DescriptorBytes d;
        configuration_header(d, 1);
        interface_descriptor(d, 0, 0, 2, 0x03, 0, 0);
        // HID descriptor: HID 1.11, one report descriptor.
        d.u8(9).u8(0x21).u16(0x0111).u8(0).u8(1).u8(0x22).u16(sizeof kReportDescriptor);
        endpoint_descriptor(d, 0x81, 0x03, kReportBytes, 1);
        endpoint_descriptor(d, 0x01, 0x03, kReportBytes, 1);
        d.patch16(2, static_cast<uint16_t>(d.size()));
        configuration_ = d.take();
    }

    std::span<const uint8_t> device_descriptor() const override { return device_; }
    std::span<const uint8_t> configuration_descriptor() const override { return configuration_; }

    int32_t control(const SetupPacket& setup, std::span<const uint8_t>, std::vector<uint8_t>& reply) override
    {
        constexpr uint8_t kGetDescriptor = 0x06;
        constexpr uint8_t kSetIdle = 0x0A;
        // The high byte of value is the descriptor type: 0x2200 asks for type 0x22, the report
        // descriptor, which a host needs to make sense of the reports.
        if (setup.type() == 0 && setup.request == kGetDescriptor && (setup.value >> 8) == 0x22) {
            reply.assign(std::begin(kReportDescriptor), std::end(kReportDescriptor));
            return 0;
        }
        // The idle rate is accepted but has no effect: an IN transfer is answered when a reply is
        // queued, not on a timer.
        if (setup.type() == 1 && setup.request == kSetIdle) {
            return 0;
        }
        return kStatusStall;
    }

private:
    std::vector<uint8_t> device_;
    std::vector<uint8_t> configuration_;
};

}  // namespace

std::unique_ptr<DeviceModel> make_bulk_link_model(VirtualModule& module)
{
    return std::make_unique<BulkLinkModel>(module);
}

std::unique_ptr<DeviceModel> make_hid_link_model(VirtualModule& module)
{
    return std::make_unique<HidLinkModel>(module);
}

}  // namespace lirex::sim::usbip
