/*
 * Translates between the USB/IP byte stream and the structs the server works with. Decoding reads
 * fields at fixed offsets of a 48-byte header and refuses what would be out of range, so callers
 * can size buffers from the result. Encoding appends big-endian words in wire order, pads the
 * header with zeros to its full size and adds the payload. Nothing here keeps state or touches a
 * socket.
 */
#include "sim/usbip/usbip_wire.h"

namespace lirex::sim::usbip {

namespace {

uint32_t be32(const uint8_t* p)
{
    // Widened before the shift: a promoted int would overflow its sign bit for a first byte of
    // 0x80 or more.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Writes the first five words, 20 bytes, of an answer. The code comes from the argument, as
// c.command still holds the request's.
void put_basic(std::vector<uint8_t>& out, uint32_t command, const Command& c)
{
    put_be32(out, command);
    put_be32(out, c.seqnum);
    // The answer's device id, direction and endpoint are zero: vhci matches
    // answers by sequence number only.
    put_be32(out, 0);
    put_be32(out, 0);
    put_be32(out, 0);
}

}  // namespace

std::optional<Command> decode_command(std::span<const uint8_t, kHeaderBytes> header)
{
    const uint8_t* h = header.data();
    Command c;
    c.command = be32(h);
    c.seqnum = be32(h + 4);
    c.devid = be32(h + 8);
    c.direction = be32(h + 12);
    c.endpoint = be32(h + 16);
    // An unlink uses the word at offset 20 for its target, where a submit has its flags, and
    // returns before the checks below.
    if (c.command == kCmdUnlink) {
        c.unlink_seqnum = be32(h + 20);
        return c;
    }
    if (c.command != kCmdSubmit || c.direction > kDirIn || c.endpoint > 15) {
        return std::nullopt;
    }
    c.transfer_flags = be32(h + 20);
    c.transfer_length = be32(h + 24);
    c.start_frame = static_cast<int32_t>(be32(h + 28));
    c.number_of_packets = static_cast<int32_t>(be32(h + 32));
    c.interval = static_cast<int32_t>(be32(h + 36));
    // The setup bytes travel in USB (little-endian) order.
    const uint8_t* s = h + 40;
    c.setup.request_type = s[0];
    c.setup.request = s[1];
    // Bytes 02 03 make 0x0302.
    c.setup.value = static_cast<uint16_t>(s[2] | s[3] << 8);
    c.setup.index = static_cast<uint16_t>(s[4] | s[5] << 8);
    c.setup.length = static_cast<uint16_t>(s[6] | s[7] << 8);
    // Must come before the unsigned comparison: -1 would turn into 4294967295 and the submit would
    // be refused.
    if (c.number_of_packets < 0) {
        c.number_of_packets = 0;
    }
    if (c.transfer_length > kMaxTransferBytes || static_cast<uint32_t>(c.number_of_packets) > kMaxIsoPackets) {
        return std::nullopt;
    }
    return c;
}

std::vector<uint8_t> encode_ret_submit(const Command& command, int32_t status, std::span<const uint8_t> in_data,
                                       uint32_t actual_length, std::span<const IsoPacket> packets,
                                       int32_t error_count)
{
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + in_data.size() + packets.size() * kIsoDescriptorBytes);
    put_basic(out, kRetSubmit, command);
    put_be32(out, static_cast<uint32_t>(status));
    put_be32(out, actual_length);
    put_be32(out, static_cast<uint32_t>(command.start_frame));
    put_be32(out, packets.empty() ? 0 : static_cast<uint32_t>(packets.size()));
    put_be32(out, static_cast<uint32_t>(error_count));
    // The fields so far fill 40 bytes; padding to 48 makes the data start where the host expects
    // it.
    out.resize(kHeaderBytes, 0);
    out.insert(out.end(), in_data.begin(), in_data.end());
    for (const IsoPacket& p : packets) {
        put_be32(out, p.offset);
        put_be32(out, p.length);
        put_be32(out, p.actual_length);
        put_be32(out, static_cast<uint32_t>(p.status));
    }
    return out;
}

std::vector<uint8_t> encode_ret_unlink(const Command& command, int32_t status)
{
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes);
    // Carries the unlink command's own sequence number, not that of the transfer it names.
    put_basic(out, kRetUnlink, command);
    put_be32(out, static_cast<uint32_t>(status));
    out.resize(kHeaderBytes, 0);
    return out;
}

std::vector<IsoPacket> decode_iso_packets(std::span<const uint8_t> bytes, size_t count)
{
    std::vector<IsoPacket> packets;
    packets.reserve(count);
    // Stops at the count or at the last whole descriptor, whichever is first: a count of 3 with 40
    // bytes gives 2 packets.
    for (size_t i = 0; i < count && (i + 1) * kIsoDescriptorBytes <= bytes.size(); ++i) {
        const uint8_t* p = bytes.data() + i * kIsoDescriptorBytes;
        packets.push_back({be32(p), be32(p + 4), be32(p + 8), static_cast<int32_t>(be32(p + 12))});
    }
    return packets;
}

}  // namespace lirex::sim::usbip
