#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/fd/service_thread.h"
#include "sim/serial/unique_fd.h"
#include "sim/usbip/usbip_wire.h"

namespace lirex::sim::usbip {

// One transfer the host submitted to an endpoint other than 0.
struct Urb {
    Command command;
    std::vector<uint8_t> out_data;
    std::vector<IsoPacket> packets;
};

// How a device model answers a transfer: exactly once, from any thread,
// unless the host unlinked it first (then the answer is dropped here, never
// sent, since vhci drops a device that answers an unlinked transfer).
class UrbCompleter {
public:
    virtual ~UrbCompleter() = default;
    virtual void complete(uint32_t seqnum, int32_t status, std::span<const uint8_t> in_data,
                          std::span<const IsoPacket> packets = {}) = 0;
};

// One USB device as the server plays it: its descriptors, its class and
// vendor requests, and its endpoints. Standard requests on endpoint 0 are
// the server's.
class DeviceModel {
public:
    virtual ~DeviceModel() = default;

    virtual std::span<const uint8_t> device_descriptor() const = 0;
    virtual std::span<const uint8_t> configuration_descriptor() const = 0;
    // String descriptor `index` (1..), or empty for none.
    virtual std::u16string string(uint8_t index) const = 0;
    // A class or vendor request on endpoint 0, and GET_DESCRIPTOR for an
    // interface (a HID report descriptor). Returns 0 with the IN data in
    // `reply`, or a negative status (kStatusStall).
    virtual int32_t control(const SetupPacket& setup, std::span<const uint8_t> out, std::vector<uint8_t>& reply) = 0;
    virtual void set_configuration(uint8_t value) = 0;
    virtual int32_t set_interface(uint8_t interface, uint8_t alternate) = 0;
    // A transfer on endpoint `urb.command.endpoint`, answered through `done`.
    virtual void submit(Urb urb, UrbCompleter& done) = 0;
    // The host unlinked a transfer: forget it if still held.
    virtual void cancel(uint32_t seqnum) = 0;
    // Ends every activity of the model; no completion after it returns.
    virtual void stop() = 0;
    // True once the module dropped this link (the link-loss fault): the
    // server then hangs up, which the host sees as an unplug.
    virtual bool link_lost() const { return false; }
};

// Serves one device model on the socket that vhci_hcd holds the other end
// of. A service thread reads the host's commands; answers are written under
// one lock together with the unlink bookkeeping. The server ends when the
// host hangs up (a detach), on a protocol error, or on stop().
class UsbIpServer final : private UrbCompleter {
public:
    static std::unique_ptr<UsbIpServer> start(UniqueFd socket, std::unique_ptr<DeviceModel> model, int32_t* rc);
    ~UsbIpServer() override;  // stop()
    UsbIpServer(const UsbIpServer&) = delete;
    UsbIpServer& operator=(const UsbIpServer&) = delete;

    // Ends serving, stops the model and closes the socket. Idempotent.
    void stop();
    bool serving() const { return serving_.load(); }
    // Why serving ended, for the log of a test or the tool.
    std::string end_reason() const;

private:
    UsbIpServer(UniqueFd socket, std::unique_ptr<DeviceModel> model);
    void serve();
    bool handle(const Command& command);
    void answer_control(const Command& command, std::span<const uint8_t> out);
    int32_t standard_request(const SetupPacket& setup, std::vector<uint8_t>& reply);
    void complete(uint32_t seqnum, int32_t status, std::span<const uint8_t> in_data,
                  std::span<const IsoPacket> packets) override;
    bool write_locked(std::span<const uint8_t> bytes);
    bool read_exact(uint8_t* data, size_t size);
    void end(const std::string& reason);

    UniqueFd socket_;
    std::unique_ptr<DeviceModel> model_;
    mutable std::mutex send_mutex_;
    // Transfers submitted to the model and not yet answered, by sequence number.
    std::unordered_map<uint32_t, Command> pending_;
    std::atomic<bool> serving_{true};
    std::string end_reason_;
    ServiceThread service_;
};

}  // namespace lirex::sim::usbip
