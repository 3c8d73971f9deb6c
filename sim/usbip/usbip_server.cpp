/*
 * Plays a USB device to the kernel over a USB/IP socket. The service thread reads a header and its
 * payload, answers endpoint 0 itself, and passes other transfers to the model, which answers
 * through complete() from whatever thread it likes. send_mutex_ guards the socket writes, the
 * table of pending transfers and the end reason together, so an answer and an unlink of the same
 * transfer cannot cross. The first failure ends the loop and hangs up, while the descriptor stays
 * open until stop().
 */
#include "sim/usbip/usbip_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lirex/lirex.h"

namespace lirex::sim::usbip {

namespace {

// How long an answer may wait for room in the socket before the server
// gives the link up: vhci reads continuously, so only a dead peer waits.
constexpr int kWriteLimitMs = 2000;

constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;

constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;

std::vector<uint8_t> string_descriptor(const std::u16string& text)
{
    std::vector<uint8_t> d;
    // The length byte covers the two header bytes too: 126 units give 2 + 252 = 254, while 127
    // would give 256 and wrap to 0.
    const size_t units = std::min<size_t>(text.size(), 126);
    d.push_back(static_cast<uint8_t>(2 + units * 2));
    d.push_back(kDescriptorString);
    for (size_t i = 0; i < units; ++i) {
        d.push_back(static_cast<uint8_t>(text[i]));
        d.push_back(static_cast<uint8_t>(text[i] >> 8));
    }
    return d;
}

}  // namespace

// Takes ownership of both the socket and the model, also on failure. A null return comes with the
// cause in rc.
std::unique_ptr<UsbIpServer> UsbIpServer::start(UniqueFd socket, std::unique_ptr<DeviceModel> model, int32_t* rc)
{
    *rc = LIREX_RC_INVALID_ARG;
    if (!socket.valid() || model == nullptr) {
        return nullptr;
    }
    const int flags = ::fcntl(socket.get(), F_GETFL);
    // Non-blocking mode lets write_locked see a full socket as EAGAIN and apply its time limit,
    // rather than block in send() with the lock held.
    if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        *rc = LIREX_RC_FAILURE;
        return nullptr;
    }
    std::unique_ptr<UsbIpServer> server(new UsbIpServer(std::move(socket), std::move(model)));
    // The thread gets a plain pointer: the server sits on the heap, so its address holds when the
    // unique_ptr moves, and the destructor calls stop() before any member goes.
    if (!server->service_.start([raw = server.get()] { raw->serve(); })) {
        *rc = LIREX_RC_FAILURE;
        return nullptr;
    }
    *rc = LIREX_RC_SUCCESS;
    return server;
}

UsbIpServer::UsbIpServer(UniqueFd socket, std::unique_ptr<DeviceModel> model)
    : socket_(std::move(socket)), model_(std::move(model))
{
}

UsbIpServer::~UsbIpServer() { stop(); }

void UsbIpServer::stop()
{
    // The order matters. The reader ends first so that it submits nothing more, then the model.
    // Both stop without send_mutex_ held, because a completion or end() under way may be waiting
    // for it.
    service_.stop();
    if (model_ != nullptr) {
        model_->stop();
    }
    std::lock_guard lock(send_mutex_);
    pending_.clear();
    socket_ = UniqueFd();
    serving_ = false;
}

std::string UsbIpServer::end_reason() const
{
    std::lock_guard lock(send_mutex_);
    return end_reason_;
}

void UsbIpServer::end(const std::string& reason)
{
    std::lock_guard lock(send_mutex_);
    // The first reason wins, so a later "stopped" does not hide the failure that really ended the
    // link.
    if (end_reason_.empty()) {
        end_reason_ = reason;
    }
    serving_ = false;
}

// Fills the whole buffer, however the stream splits it, or ends serving and returns false. Must be
// called without send_mutex_, which end() takes.
bool UsbIpServer::read_exact(uint8_t* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {service_.stop_fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            end(std::string("poll: ") + std::strerror(errno));
            return false;
        }
        // Checked before the socket, so a stop request wins even when more commands are waiting.
        if ((fds[1].revents & POLLIN) != 0) {
            end("stopped");
            return false;
        }
        // Also reached when poll reports only a hang-up or an error; recv then turns it into 0 or
        // an errno.
        const ssize_t n = ::recv(socket_.get(), data + got, size - got, 0);
        if (n == 0) {
            end("the host detached the device");
            return false;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            end(std::string("read: ") + std::strerror(errno));
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// The caller holds send_mutex_ for the whole answer, so a partly sent one cannot be mixed with
// another thread's bytes. For the same reason a failure is recorded here directly: end() would
// lock the mutex again.
bool UsbIpServer::write_locked(std::span<const uint8_t> bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which by default kills the
        // process.
        const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            pollfd fd{socket_.get(), POLLOUT, 0};
            // The limit covers one wait for room, not the whole answer: each wait starts the count
            // afresh.
            if (::poll(&fd, 1, kWriteLimitMs) > 0) {
                continue;
            }
        }
        if (end_reason_.empty()) {
            end_reason_ = "the host stopped reading";
        }
        serving_ = false;
        return false;
    }
    return true;
}

void UsbIpServer::serve()
{
    std::array<uint8_t, kHeaderBytes> header{};
    while (read_exact(header.data(), header.size())) {
        const auto command = decode_command(std::span<const uint8_t, kHeaderBytes>(header));
        if (!command) {
            end("a command the server does not know");
            break;
        }
        if (!handle(*command)) {
            break;
        }
    }
    // Covers the exits that did not go through end(). The socket is shut down but not closed, so a
    // completion on another thread cannot write to a reused descriptor number.
    serving_ = false;
    // The host sees the hang-up as an unplug of the device.
    ::shutdown(socket_.get(), SHUT_RDWR);
}

// Handles one command together with the payload that follows its header. False ends the serve
// loop.
bool UsbIpServer::handle(const Command& command)
{
    if (command.command == kCmdUnlink) {
        bool held = false;
        {
            std::lock_guard lock(send_mutex_);
            // Lookup and answer share one lock. If transfer 7 is still pending, it is erased and
            // the answer says -104; if complete() got the lock first, its RET_SUBMIT is already
            // written and the answer says 0.
            held = pending_.erase(command.unlink_seqnum) != 0;
            // An unlinked transfer is never answered: its RET_UNLINK says
            // whether it was still pending (-ECONNRESET) or already done (0).
            const auto answer = encode_ret_unlink(command, held ? kStatusReset : 0);
            if (!write_locked(answer)) {
                return false;
            }
        }
        // Called after the lock is released, since the model may be inside complete() waiting for
        // it. Such a late completion finds no entry and is dropped.
        if (held) {
            model_->cancel(command.unlink_seqnum);
        }
        return true;
    }
    Urb urb;
    urb.command = command;
    if (command.direction == kDirOut && command.transfer_length > 0) {
        // decode_command has already bounded this length to 16 MiB. The data must be consumed in
        // any case, or the next header would be read from the middle of it.
        urb.out_data.resize(command.transfer_length);
        if (!read_exact(urb.out_data.data(), urb.out_data.size())) {
            return false;
        }
    }
    // Packet descriptors follow in both directions, after any OUT data: 8 packets take 128 bytes.
    if (command.number_of_packets > 0) {
        std::vector<uint8_t> descriptors(static_cast<size_t>(command.number_of_packets) * kIsoDescriptorBytes);
        if (!read_exact(descriptors.data(), descriptors.size())) {
            return false;
        }
        urb.packets = decode_iso_packets(descriptors, static_cast<size_t>(command.number_of_packets));
    }
    // Control requests are answered on this thread and never enter pending_, so a later unlink of
    // one gets status 0.
    if (command.endpoint == 0) {
        answer_control(command, urb.out_data);
        return serving_.load();
    }
    {
        std::lock_guard lock(send_mutex_);
        // Registered before submit, because the model may complete at once, even from within
        // submit; the lock is released first for the same reason.
        pending_.emplace(command.seqnum, command);
    }
    model_->submit(std::move(urb), *this);
    if (model_->link_lost()) {
        end("the module dropped the link");
        return false;
    }
    return serving_.load();
}

void UsbIpServer::answer_control(const Command& command, std::span<const uint8_t> out)
{
    const SetupPacket& setup = command.setup;
    std::vector<uint8_t> reply;
    int32_t status = 0;
    const bool interface_descriptor =
        setup.type() == 0 && setup.request == kGetDescriptor && setup.recipient() == 1;
    // Request type 0x80 with GET_DESCRIPTOR is answered here, but 0x81 asks an interface and goes
    // to the model.
    if (setup.type() == 0 && !interface_descriptor) {
        status = standard_request(setup, reply);
    } else {
        status = model_->control(setup, out, reply);
    }
    // The host may ask for just the start of a descriptor: a length of 9 cuts a longer reply to 9
    // bytes.
    if (reply.size() > setup.length) {
        reply.resize(setup.length);
    }
    // An OUT request reports its whole length as done; uvcvideo takes a
    // shorter count as a failed SET_CUR.
    const uint32_t actual =
        status != 0 ? 0 : (setup.device_to_host() ? static_cast<uint32_t>(reply.size()) : setup.length);
    const auto answer = encode_ret_submit(command, status, setup.device_to_host() ? std::span<const uint8_t>(reply)
                                                                                   : std::span<const uint8_t>(),
                                          actual, {}, 0);
    std::lock_guard lock(send_mutex_);
    write_locked(answer);
}

int32_t UsbIpServer::standard_request(const SetupPacket& setup, std::vector<uint8_t>& reply)
{
    switch (setup.request) {
    case kGetDescriptor: {
        // The value holds the type in its high byte and the index in its low one: 0x0302 is string
        // 2.
        const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.value);
        if (type == kDescriptorDevice) {
            const auto d = model_->device_descriptor();
            reply.assign(d.begin(), d.end());
            return 0;
        }
        if (type == kDescriptorConfiguration && index == 0) {
            const auto d = model_->configuration_descriptor();
            reply.assign(d.begin(), d.end());
            return 0;
        }
        if (type == kDescriptorString) {
            if (index == 0) {
                reply = {4, kDescriptorString, 0x09, 0x04};  // English (US)
                return 0;
            }
            const std::u16string text = model_->string(index);
            if (text.empty()) {
                return kStatusStall;
            }
            reply = string_descriptor(text);
            return 0;
        }
        // No device qualifier or other-speed descriptors: a high-speed
        // only device may stall them.
        return kStatusStall;
    }
    case kSetConfiguration:
        model_->set_configuration(static_cast<uint8_t>(setup.value));
        return 0;
    case kGetConfiguration:
        reply = {1};
        return 0;
    case kSetInterface:
        return model_->set_interface(static_cast<uint8_t>(setup.index), static_cast<uint8_t>(setup.value));
    case kGetInterface:
        reply = {0};
        return 0;
    case kGetStatus:
        reply = {0, 0};
        return 0;
    case kClearFeature:
    case kSetFeature:
        return 0;
    default:
        return kStatusStall;
    }
}

void UsbIpServer::complete(uint32_t seqnum, int32_t status, std::span<const uint8_t> in_data,
                           std::span<const IsoPacket> packets)
{
    std::lock_guard lock(send_mutex_);
    const auto it = pending_.find(seqnum);
    if (it == pending_.end() || !socket_.valid()) {
        return;  // unlinked, or the link is gone
    }
    // Copied, since the erase below destroys the entry.
    const Command command = it->second;
    pending_.erase(it);
    uint32_t actual = static_cast<uint32_t>(in_data.size());
    if (command.direction == kDirOut) {
        actual = status == 0 ? command.transfer_length : 0;
        in_data = {};
    }
    // Isochronous totals come from the packets: 1024, 512 and 0 give 1536. For IN the host reads
    // that many data bytes, so in_data must match the sum.
    if (!packets.empty()) {
        actual = 0;
        for (const IsoPacket& p : packets) {
            actual += p.actual_length;
        }
    }
    write_locked(encode_ret_submit(command, status, in_data, actual, packets, 0));
}

}  // namespace lirex::sim::usbip
