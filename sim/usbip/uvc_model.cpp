/*
 * Presents a capture bridge to a USB/IP host as a UVC camera with bulk or isochronous video. The
 * constructor fixes the descriptors from the bridge's formats; the host then negotiates through
 * control requests, and a commit selects a format and starts the bridge's stream. From there two
 * flows meet under mutex_: the bridge's thread brings frames to on_frame, the host's IN transfers
 * queue up in submit, and deliver_locked cuts the frames into the transfers. Where both locks are
 * needed, control_mutex_ is taken before mutex_. The bridge is stopped without holding mutex_,
 * because stopping waits for a thread that may want it.
 */
#include "sim/usbip/uvc_model.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/capture_backend.h"
#include "sim/usbip/descriptors.h"
#include "sim/usbip/link_models.h"
#include "sim/control/virtual_module.h"
#include "sim/video/video_bridge.h"

namespace lirex::sim::usbip {

namespace {

using platform::CaptureDevice;
using platform::CaptureFormat;

constexpr uint16_t kVendor = KREL_USB_VID;
constexpr uint8_t kControlInterface = 0;
constexpr uint8_t kStreamingInterface = 1;
// Bit 7 marks the IN direction and the low four bits are the endpoint number, so submit compares a
// transfer's endpoint with 1.
constexpr uint8_t kStreamEndpoint = 0x81;
constexpr uint8_t kCameraTerminal = 1;
constexpr uint8_t kOutputTerminal = 2;
constexpr uint8_t kExtensionUnit = kBridgeExtensionUnitId;
// The unit descriptor's control bitmap has to agree with this count: 0x1F sets bits 0 to 4, one
// for each selector.
constexpr uint8_t kExtensionControls = 5;  // selectors 1..5
// The bridge's extension unit: "KRELCCI" and nine zero bytes.
constexpr std::array<uint8_t, 16> kExtensionGuid = {'K', 'R', 'E', 'L', 'C', 'C', 'I', 0, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr size_t kProbeBytes = 34;  // UVC 1.1
constexpr uint8_t kProbeControl = 1;
constexpr uint8_t kCommitControl = 2;
// Header included. The isochronous endpoint descriptor has to announce the same size, or the host
// would reserve a different bandwidth than the probe promises.
constexpr uint32_t kIsoPacketBytes = 3 * 1024;

// UVC request codes.
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;
constexpr uint8_t kGetLen = 0x85;
constexpr uint8_t kGetInfo = 0x86;
constexpr uint8_t kGetDef = 0x87;

// Bits of the second payload header byte: FID keeps its value through a frame and flips with the
// next, EOF marks the frame's last payload, EOH closes the header.
constexpr uint8_t kHeaderFid = 0x01;
constexpr uint8_t kHeaderEof = 0x02;
constexpr uint8_t kHeaderEoh = 0x80;

// Writes little-endian, as USB wants it, whatever the machine's own byte order: 3072 (0x0C00)
// becomes 00 0C 00 00.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The UVC format GUID of a capture format. The bridge names its formats by
// their V4L2 codes; a UVC camera names some of them otherwise (uvcvideo
// turns YUY2 back into YUYV, Y800 into GREY).
platform::Guid uvc_format_guid(const CaptureFormat& f)
{
    // The first character sits in the lowest byte, so YUYV is 0x56595559 and compares directly
    // with the GUID's first field.
    constexpr uint32_t kYuyv = 'Y' | 'U' << 8 | 'Y' << 16 | 'V' << 24;
    constexpr uint32_t kYuy2 = 'Y' | 'U' << 8 | 'Y' << 16 | '2' << 24;
    constexpr uint32_t kGrey = 'G' | 'R' << 8 | 'E' << 16 | 'Y' << 24;
    constexpr uint32_t kY800 = 'Y' | '8' << 8 | '0' << 16 | '0' << 24;
    const uint32_t code = platform::guid_first_field(f.subtype);
    if (code == kYuyv) {
        return platform::fourcc_subtype(kYuy2);
    }
    if (code == kGrey) {
        return platform::fourcc_subtype(kY800);
    }
    return f.subtype;
}

uint32_t frame_bytes(const CaptureFormat& f) { return f.width * f.height * f.bits_per_pixel / 8; }

// The formats and descriptor bytes do not change after construction and are read without a lock;
// the stream and transfer state belongs to one of the two mutexes, as noted at the fields.
class UvcModel final : public DeviceModel {
public:
    // Needs at least one format, since default_probe indexes formats_; make_uvc_model checks that
    // beforehand.
    UvcModel(VideoTransfer transfer, std::string serial, std::unique_ptr<CaptureDevice> bridge,
             std::vector<CaptureFormat> formats)
        : transfer_(transfer), serial_(std::move(serial)), bridge_(std::move(bridge)), formats_(std::move(formats))
    {
        // Class EF/02/01 tells the host that functions are grouped by interface association
        // descriptors, which build_configuration emits.
        device_ = usbip::device_descriptor(0xEF, 0x02, 0x01, kVendor, kVideoProduct, 0x0100);
        build_configuration();
        probe_ = default_probe(1);
    }

    // Ends the bridge's thread while all members still exist: members die in reverse order, so
    // payload_ and mutex_ would be gone before bridge_ while a frame could still arrive.
    ~UvcModel() override { stop(); }

    std::span<const uint8_t> device_descriptor() const override { return device_; }
    std::span<const uint8_t> configuration_descriptor() const override { return configuration_; }

    std::u16string string(uint8_t index) const override
    {
        switch (index) {
        case kManufacturerString: return u"Krel";
        case kProductString: return u"Scanning module video bridge";
        // Each char becomes one UTF-16 unit, which holds for ASCII; UTF-8 sequences are not
        // decoded.
        case kSerialString: return std::u16string(serial_.begin(), serial_.end());
        default: return {};
        }
    }

    void set_configuration(uint8_t) override {}

    // Accepts just the settings the configuration describes: 0 everywhere, and 1 on the streaming
    // interface of the isochronous variant.
    int32_t set_interface(uint8_t interface, uint8_t alternate) override
    {
        if (interface != kStreamingInterface) {
            return alternate == 0 ? 0 : kStatusStall;
        }
        if (transfer_ == VideoTransfer::Bulk) {
            return alternate == 0 ? 0 : kStatusStall;
        }
        if (alternate > 1) {
            return kStatusStall;
        }
        // Alternate setting 0 is the isochronous stream switched off.
        std::lock_guard lock(mutex_);
        // Drops the rest of a half-sent frame, so that switching the stream on again begins with a
        // fresh one. The bridge itself keeps running; its frames are discarded while no transfer
        // waits.
        if (alternate == 0) {
            payload_.clear();
            sent_ = 0;
        }
        return 0;
    }

    // Handles class requests to an interface and stalls the rest. The index holds the interface in
    // its low byte and the entity in its high byte, the value holds the selector in its high byte:
    // index 0x0300 with value 0x0100 is selector 1 of unit 3 on interface 0.
    int32_t control(const SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>& reply) override
    {
        if (setup.type() != 1 || setup.recipient() != 1) {
            return kStatusStall;
        }
        const uint8_t interface = static_cast<uint8_t>(setup.index);
        const uint8_t entity = static_cast<uint8_t>(setup.index >> 8);
        const uint8_t selector = static_cast<uint8_t>(setup.value >> 8);
        if (interface == kStreamingInterface) {
            return streaming_request(setup.request, selector, out, reply);
        }
        if (interface == kControlInterface && entity == kExtensionUnit) {
            return extension_request(setup.request, selector, setup.length, out, reply);
        }
        return kStatusStall;
    }

    // Queues an IN transfer until frame data is there; the answer may come from this call or later
    // from the bridge's thread. The completer is kept by pointer, so it has to outlive the queue,
    // up to stop().
    void submit(Urb urb, UrbCompleter& done) override
    {
        if (urb.command.direction != kDirIn || urb.command.endpoint != (kStreamEndpoint & 0x0F)) {
            // Answered before any lock is taken, and nothing is queued.
            done.complete(urb.command.seqnum, kStatusStall, {});
            return;
        }
        std::lock_guard lock(mutex_);
        completer_ = &done;
        waiting_.push_back(std::move(urb));
        // A frame larger than the transfers so far may have bytes left, and these go out at once
        // instead of waiting for the next frame.
        deliver_locked();
    }

    // Delivery also pops under the lock, so a transfer is either answered before the cancel or not
    // at all. An unknown or already answered number removes nothing.
    void cancel(uint32_t seqnum) override
    {
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [&](const Urb& u) { return u.command.seqnum == seqnum; });
    }

    // Can be called repeatedly: with streaming_ false the bridge is left alone.
    void stop() override
    {
        std::lock_guard control(control_mutex_);
        if (streaming_) {
            // Joins the frame thread, which may be waiting for mutex_ in on_frame; taking mutex_
            // before this call would deadlock.
            bridge_->stop_streaming();
            streaming_ = false;
        }
        std::lock_guard lock(mutex_);
        waiting_.clear();
        completer_ = nullptr;
    }

private:
    // Builds the whole configuration once. Total lengths are written as 0 and patched when their
    // blocks are complete, so a descriptor can be added without recounting, though its own length
    // byte must still match its fields.
    void build_configuration()
    {
        DescriptorBytes d;
        configuration_header(d, 2);
        // Interface association: video control and streaming as one function.
        d.u8(8).u8(0x0B).u8(kControlInterface).u8(2).u8(0x0E).u8(0x03).u8(0x00).u8(0);
        interface_descriptor(d, kControlInterface, 0, 0, 0x0E, 0x01, 0x00);
        const size_t vc_header = d.size();
        d.u8(13).u8(0x24).u8(0x01).u16(0x0110).u16(0).u32(48'000'000).u8(1).u8(kStreamingInterface);
        // Camera terminal, no camera controls.
        d.u8(18).u8(0x24).u8(0x02).u8(kCameraTerminal).u16(0x0201).u8(0).u8(0);
        d.u16(0).u16(0).u16(0).u8(3).raw({0, 0, 0});
        // The extension unit, fed by the camera terminal.
        d.u8(26).u8(0x24).u8(0x06).u8(kExtensionUnit).raw(kExtensionGuid.data(), kExtensionGuid.size());
        d.u8(kExtensionControls).u8(1).u8(kCameraTerminal).u8(1).u8(0x1F).u8(0);
        // Output terminal: USB streaming, fed by the extension unit.
        d.u8(9).u8(0x24).u8(0x03).u8(kOutputTerminal).u16(0x0101).u8(0).u8(kExtensionUnit).u8(0);
        // Covers the control interface's class descriptors only: 13 + 18 + 26 + 9 = 66 bytes.
        d.patch16(vc_header + 5, static_cast<uint16_t>(d.size() - vc_header));

        const bool bulk = transfer_ == VideoTransfer::Bulk;
        // Bulk has its endpoint in setting 0. Isochronous has none there, so an idle camera
        // reserves no bandwidth, and the endpoint follows in setting 1.
        interface_descriptor(d, kStreamingInterface, 0, bulk ? 1 : 0, 0x0E, 0x02, 0x00);
        const size_t vs_header = d.size();
        const auto count = static_cast<uint8_t>(formats_.size());
        // One control byte per format follows the 13 fixed bytes. The length must fit in a byte,
        // which the limit of 32 formats ensures.
        d.u8(static_cast<uint8_t>(13 + count)).u8(0x24).u8(0x01).u8(count).u16(0).u8(kStreamEndpoint);
        d.u8(0).u8(kOutputTerminal).u8(0).u8(0).u8(0).u8(1);
        for (uint8_t i = 0; i < count; ++i) {
            d.u8(0);
        }
        for (uint8_t i = 0; i < count; ++i) {
            const CaptureFormat& f = formats_[i];
            d.u8(27).u8(0x24).u8(0x04).u8(static_cast<uint8_t>(i + 1)).u8(1);
            const platform::Guid guid = uvc_format_guid(f);
            d.raw(guid.data(), guid.size());
            d.u8(static_cast<uint8_t>(f.bits_per_pixel)).u8(1).u8(0).u8(0).u8(0).u8(0);
            // In units of 100 ns. The fallback of about 30 frames a second also keeps the division
            // below from dividing by zero.
            const uint32_t interval = static_cast<uint32_t>(f.interval_100ns != 0 ? f.interval_100ns : 333'333);
            const uint32_t bytes = frame_bytes(f);
            // The product needs 64 bits: 345600 bytes every 333330 units gives 345600 * 8 *
            // 10000000 / 333330 = 82944829 bits a second. Results beyond 32 bits are capped.
            const uint32_t bits_per_second = static_cast<uint32_t>(
                std::min<uint64_t>(uint64_t{bytes} * 8 * 10'000'000 / interval, UINT32_MAX));
            d.u8(30).u8(0x24).u8(0x05).u8(1).u8(0).u16(static_cast<uint16_t>(f.width)).u16(static_cast<uint16_t>(f.height));
            d.u32(bits_per_second).u32(bits_per_second).u32(bytes).u32(interval).u8(1).u32(interval);
        }
        // With two formats this is 15 + 2 * (27 + 30) = 129 bytes.
        d.patch16(vs_header + 4, static_cast<uint16_t>(d.size() - vs_header));
        if (bulk) {
            endpoint_descriptor(d, kStreamEndpoint, 0x02, 512, 0);
        } else {
            interface_descriptor(d, kStreamingInterface, 1, 1, 0x0E, 0x02, 0x00);
            // Three 1024-byte transactions a microframe.
            endpoint_descriptor(d, kStreamEndpoint, 0x05, static_cast<uint16_t>(1024 | 2 << 11), 1);
        }
        // The configuration's own total, so it has to come after the last descriptor.
        d.patch16(2, static_cast<uint16_t>(d.size()));
        configuration_ = d.take();
    }

    // Fills the UVC 1.1 probe block for a format, counted from 1. An index out of range is
    // clamped, so 0 yields the first format and 200 the last.
    std::array<uint8_t, kProbeBytes> default_probe(uint8_t format_index) const
    {
        std::array<uint8_t, kProbeBytes> p{};
        const CaptureFormat& f = formats_[std::clamp<size_t>(format_index, 1, formats_.size()) - 1];
        p[2] = static_cast<uint8_t>(std::clamp<size_t>(format_index, 1, formats_.size()));
        // Each format describes exactly one frame size, so the frame index is 1.
        p[3] = 1;
        put32(&p[4], static_cast<uint32_t>(f.interval_100ns != 0 ? f.interval_100ns : 333'333));
        put32(&p[18], frame_bytes(f));
        // A bulk payload is the whole frame behind one 2-byte header, 345602 bytes for a
        // 345600-byte frame; an isochronous payload is one packet.
        const uint32_t payload = transfer_ == VideoTransfer::Bulk ? frame_bytes(f) + 2 : kIsoPacketBytes;
        put32(&p[22], payload);
        put32(&p[26], 48'000'000);
        p[30] = 0x03;
        p[31] = p[32] = p[33] = 0;
        return p;
    }

    // Probe and commit share one stored block, so GET_CUR answers the same for both; only a commit
    // touches the bridge.
    int32_t streaming_request(uint8_t request, uint8_t selector, std::span<const uint8_t> out,
                              std::vector<uint8_t>& reply)
    {
        if (selector != kProbeControl && selector != kCommitControl) {
            return kStatusStall;
        }
        switch (request) {
        case kSetCur: {
            // Bytes the host did not send stay zero, so a short or empty request falls back to the
            // first format and its default interval.
            std::array<uint8_t, kProbeBytes> asked{};
            // An empty data stage has no buffer at all.
            if (!out.empty()) {
                std::memcpy(asked.data(), out.data(), std::min(out.size(), asked.size()));
            }
            // The device settles the sizes for the format the host asked for.
            auto settled = default_probe(asked[2]);
            std::memcpy(settled.data(), asked.data(), 2);
            // A zero interval means the host has no preference, and the format's own is kept.
            if (asked[4] | asked[5] | asked[6] | asked[7]) {
                std::memcpy(&settled[4], &asked[4], 4);
            }
            {
                // The lock ends with this block because commit takes control_mutex_ and then
                // mutex_ itself.
                std::lock_guard lock(mutex_);
                probe_ = settled;
            }
            if (selector == kCommitControl) {
                return commit(settled[2]);
            }
            return 0;
        }
        case kGetCur: {
            std::lock_guard lock(mutex_);
            reply.assign(probe_.begin(), probe_.end());
            return 0;
        }
        case kGetMin:
        case kGetMax:
        case kGetDef: {
            const auto p = default_probe(1);
            reply.assign(p.begin(), p.end());
            return 0;
        }
        case kGetLen: reply = {kProbeBytes, 0}; return 0;
        case kGetInfo: reply = {0x03}; return 0;
        default: return kStatusStall;
        }
    }

    int32_t extension_request(uint8_t request, uint8_t selector, uint16_t length, std::span<const uint8_t> out,
                              std::vector<uint8_t>& reply)
    {
        uint16_t size = 0;
        // Asks the bridge for the control's length first, so an unknown selector stalls whatever
        // the request.
        if (bridge_->xu_length(kExtensionUnit, selector, &size) != 0) {
            return kStatusStall;
        }
        switch (request) {
        case kGetInfo: reply = {0x03}; return 0;  // GET and SET supported
        case kGetLen: reply = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)}; return 0;
        case kGetCur:
        case kGetDef:
        case kGetMin:
        case kGetMax:
        case kGetRes: {
            if (length != size) {
                return kStatusStall;
            }
            reply.assign(size, 0);
            // The maximum and the resolution are made up here from the length alone, without
            // reading the bridge.
            if (request == kGetMax) {
                std::fill(reply.begin(), reply.end(), 0xFF);
                return 0;
            }
            if (request == kGetRes) {
                reply[0] = 1;
                return 0;
            }
            return bridge_->xu_get(kExtensionUnit, selector, reply.data(), size) == 0 ? 0 : kStatusStall;
        }
        case kSetCur:
            if (out.size() != size) {
                return kStatusStall;
            }
            return bridge_->xu_set(kExtensionUnit, selector, out.data(), size) == 0 ? 0 : kStatusStall;
        default: return kStatusStall;
        }
    }

    // The host committed a format: the bridge streams it from now on.
    int32_t commit(uint8_t format_index)
    {
        std::lock_guard control(control_mutex_);
        const size_t index = std::clamp<size_t>(format_index, 1, formats_.size()) - 1;
        // Committing the running format again leaves the stream undisturbed instead of restarting
        // it.
        if (streaming_ && index == streaming_index_) {
            return 0;
        }
        if (streaming_) {
            // Has to precede set_format, which the bridge refuses with -EBUSY during a stream.
            bridge_->stop_streaming();
            streaming_ = false;
        }
        if (bridge_->set_format(formats_[index]) != 0) {
            return kStatusStall;
        }
        {
            // No frame thread runs at this point, so leftovers of the old format cannot mix with
            // the new stream.
            std::lock_guard lock(mutex_);
            payload_.clear();
            sent_ = 0;
        }
        // The callback runs on the bridge's thread and holds a bare this, which is why stop() must
        // have finished before the model goes away.
        const int rc = bridge_->start_streaming([this](const uint8_t* data, int32_t length, const platform::FrameStamp&) {
            if (data != nullptr && length > 0) {
                on_frame(data, static_cast<size_t>(length));
            }
        });
        if (rc != 0) {
            return kStatusStall;
        }
        // Set only after a successful start, so a failed commit can simply be repeated.
        streaming_ = true;
        streaming_index_ = index;
        return 0;
    }

    // A frame of the bridge: it becomes the next payload unless the host is
    // still taking the previous one (then it is dropped, as a camera whose
    // host does not keep up drops frames).
    void on_frame(const uint8_t* data, size_t length)
    {
        std::lock_guard lock(mutex_);
        // The previous payload is finished when sent_ equals its size; the initial empty payload
        // counts as finished too.
        if (sent_ < payload_.size() || waiting_.empty()) {
            return;
        }
        // Flips for accepted frames only, so the host sees strict alternation even when frames are
        // dropped.
        fid_ ^= kHeaderFid;
        if (transfer_ == VideoTransfer::Bulk) {
            payload_.resize(2 + length);
            payload_[0] = 2;
            // The whole frame is one payload, so its single header already carries EOF: 0x83 and
            // 0x82 in turn.
            payload_[1] = static_cast<uint8_t>(kHeaderEoh | kHeaderEof | fid_);
            std::memcpy(payload_.data() + 2, data, length);
        } else {
            // Kept without a header, since deliver_locked puts one in front of every packet.
            payload_.assign(data, data + length);
        }
        sent_ = 0;
        deliver_locked();
    }

    // Needs mutex_ held, and calls the completer with it held, so a completer must not call back
    // into submit or cancel.
    void deliver_locked()
    {
        while (!waiting_.empty() && sent_ < payload_.size() && completer_ != nullptr) {
            Urb urb = std::move(waiting_.front());
            waiting_.pop_front();
            if (transfer_ == VideoTransfer::Bulk) {
                // With transfers of 16384 bytes, a 345602-byte payload takes 21 full ones and a
                // last one of 1538 bytes, whose shortness shows the host the end.
                const size_t n = std::min<size_t>(urb.command.transfer_length, payload_.size() - sent_);
                // Points into payload_, which a later frame overwrites, so the view is good only
                // during the call.
                const std::span<const uint8_t> part(payload_.data() + sent_, n);
                sent_ += n;
                completer_->complete(urb.command.seqnum, 0, part);
                continue;
            }
            // Isochronous: every packet is a payload with its own header.
            std::vector<uint8_t> data;
            for (IsoPacket& packet : urb.packets) {
                packet.actual_length = 0;
                packet.status = 0;
                // Once the frame is used up, the remaining packets go back empty, as do packets
                // with no room for data behind the header.
                if (sent_ >= payload_.size() || packet.length <= 2) {
                    continue;
                }
                // A 3072-byte packet carries 3070 bytes of video, so 345600 bytes take 113
                // packets, the last with 1760.
                const size_t n = std::min<size_t>(packet.length - 2, payload_.size() - sent_);
                const bool last = sent_ + n == payload_.size();
                data.push_back(2);
                data.push_back(static_cast<uint8_t>(kHeaderEoh | fid_ | (last ? kHeaderEof : 0)));
                data.insert(data.end(), payload_.begin() + static_cast<ptrdiff_t>(sent_),
                            payload_.begin() + static_cast<ptrdiff_t>(sent_ + n));
                sent_ += n;
                // Packet data is appended back to back without padding; this length is what lets
                // the receiver split it again.
                packet.actual_length = static_cast<uint32_t>(n + 2);
            }
            completer_->complete(urb.command.seqnum, 0, data, urb.packets);
        }
    }

    const VideoTransfer transfer_;
    const std::string serial_;
    std::unique_ptr<CaptureDevice> bridge_;
    const std::vector<CaptureFormat> formats_;
    std::vector<uint8_t> device_;
    std::vector<uint8_t> configuration_;

    std::mutex control_mutex_;  // streaming start and stop; never taken by the frame sink
    bool streaming_ = false;
    // Means something only while streaming_ is true.
    size_t streaming_index_ = 0;

    std::mutex mutex_;  // probe state, payload and waiting transfers
    std::array<uint8_t, kProbeBytes> probe_{};
    std::deque<Urb> waiting_;
    std::vector<uint8_t> payload_;
    // Bytes of payload_ already handed out, never more than its size; in bulk mode the header
    // counts.
    size_t sent_ = 0;
    uint8_t fid_ = 0;
    // Not owned; null until the first accepted submit and again after stop().
    UrbCompleter* completer_ = nullptr;
};

}  // namespace

// The model keeps a bridge device that refers to the module, so the module must outlive it.
std::unique_ptr<DeviceModel> make_uvc_model(VideoTransfer transfer, VirtualModule& module)
{
    int error = 0;
    auto bridge = open_video_bridge(module, &error);
    if (bridge == nullptr) {
        return nullptr;
    }
    std::vector<CaptureFormat> formats;
    // The model relies on at least one format, and the upper bound keeps counts and lengths within
    // their descriptor bytes.
    if (bridge->list_formats(formats) != 0 || formats.empty() || formats.size() > 32) {
        return nullptr;
    }
    return std::make_unique<UvcModel>(transfer, module.serial(), std::move(bridge), std::move(formats));
}

}  // namespace lirex::sim::usbip
