#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lirex::sim::usbip {

// The USB/IP data phase as the kernel's vhci_hcd speaks it once a device is
// attached: 48-byte big-endian headers, each followed by the OUT data of a
// submit, the IN data of its answer and, for isochronous transfers, one
// 16-byte descriptor per packet.

inline constexpr uint32_t kCmdSubmit = 0x0001;
inline constexpr uint32_t kCmdUnlink = 0x0002;
inline constexpr uint32_t kRetSubmit = 0x0003;
inline constexpr uint32_t kRetUnlink = 0x0004;

inline constexpr uint32_t kDirOut = 0;
inline constexpr uint32_t kDirIn = 1;

inline constexpr size_t kHeaderBytes = 48;
inline constexpr size_t kIsoDescriptorBytes = 16;

// Kernel error numbers carried in the status fields, negated.
inline constexpr int32_t kStatusStall = -32;     // -EPIPE
inline constexpr int32_t kStatusReset = -104;    // -ECONNRESET
inline constexpr int32_t kStatusShutdown = -108; // -ESHUTDOWN

// Transfers larger than this are refused: no face of the module needs them,
// and the bound keeps a broken peer from making the server allocate at will.
inline constexpr uint32_t kMaxTransferBytes = 16u << 20;
inline constexpr uint32_t kMaxIsoPackets = 1024;

struct IsoPacket {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t actual_length = 0;
    int32_t status = 0;
};

struct SetupPacket {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    bool device_to_host() const { return (request_type & 0x80) != 0; }
    uint8_t type() const { return (request_type >> 5) & 3; }       // 0 standard, 1 class, 2 vendor
    uint8_t recipient() const { return request_type & 0x1F; }       // 0 device, 1 interface, 2 endpoint
};

// A decoded CMD_SUBMIT or CMD_UNLINK header.
struct Command {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;
    uint32_t endpoint = 0;
    // submit
    uint32_t transfer_flags = 0;
    uint32_t transfer_length = 0;
    int32_t start_frame = 0;
    int32_t number_of_packets = 0;
    int32_t interval = 0;
    SetupPacket setup;
    // unlink
    uint32_t unlink_seqnum = 0;
};

// Decodes a header; nullopt for a command other than submit or unlink, a
// transfer over the bound, or a packet count beyond kMaxIsoPackets (a
// non-isochronous submit carries 0 or -1 packets, both taken as none).
std::optional<Command> decode_command(std::span<const uint8_t, kHeaderBytes> header);

// One answer, ready for the socket.
std::vector<uint8_t> encode_ret_submit(const Command& command, int32_t status, std::span<const uint8_t> in_data,
                                       uint32_t actual_length, std::span<const IsoPacket> packets,
                                       int32_t error_count);
std::vector<uint8_t> encode_ret_unlink(const Command& command, int32_t status);

std::vector<IsoPacket> decode_iso_packets(std::span<const uint8_t> bytes, size_t count);

}  // namespace lirex::sim::usbip
