/*
 * Converts the records of an MCAP file between structs and their content bytes. The encoder and
 * the parser of a record handle the fields in the same order, and that order is the layout in the
 * file, so the two must change together. Encoders append to whatever the ByteWriter already holds,
 * and parsers expect a reader limited to one record's content. Parsers assign fields as they read
 * and report failure at the end, so a false result can leave the output partly filled. The view
 * types keep pointers into the input, which must outlive them.
 */
#include "record/mcap/records.h"

#include "record/mcap/crc32.h"

namespace lirex::mcap {

namespace {

// The length prefix counts bytes, not entries, so it is completed once the entries are written.
// std::map iterates in key order, which makes equal maps encode to equal bytes.
void encode_map(ByteWriter& w, const StringMap& m)
{
    const size_t at = w.begin_u32_length();
    for (const auto& [k, v] : m) {
        w.str(k);
        w.str(v);
    }
    w.end_u32_length(at);
}

void encode_map(ByteWriter& w, const std::map<uint16_t, uint64_t>& m)
{
    const size_t at = w.begin_u32_length();
    for (const auto& [k, v] : m) {
        w.u16(k);
        w.u64(v);
    }
    w.end_u32_length(at);
}

// A map field: uint32 byte length, then entries that fill it exactly.
bool parse_map(ByteReader& r, StringMap& out)
{
    // Taking the whole field from r first gives the entries a reader of their own, so a bad string
    // length inside the map cannot run into the fields that follow it.
    const uint32_t n = r.u32();
    const uint8_t* p = r.take(n);
    if (p == nullptr)
        return false;
    ByteReader entries(p, n);
    while (entries.ok() && entries.remaining() > 0) {
        std::string k = entries.str();
        std::string v = entries.str();
        // A half-read pair is dropped. A repeated key replaces the earlier value.
        if (entries.ok())
            out[std::move(k)] = std::move(v);
    }
    return entries.ok();
}

// Entries are 2 + 8 = 10 bytes here. A length of 25 stores two of them and then fails on the 5
// bytes left.
bool parse_map(ByteReader& r, std::map<uint16_t, uint64_t>& out)
{
    const uint32_t n = r.u32();
    const uint8_t* p = r.take(n);
    if (p == nullptr)
        return false;
    ByteReader entries(p, n);
    while (entries.ok() && entries.remaining() > 0) {
        const uint16_t k = entries.u16();
        const uint64_t v = entries.u64();
        if (entries.ok())
            out[k] = v;
    }
    return entries.ok();
}

}  // namespace

void encode(ByteWriter& w, const Header& r)
{
    w.str(r.profile);
    w.str(r.library);
}

// Comes to 8 + 8 + 4 = 20 bytes, which is kFooterContent. Writer::write_summary writes the same
// fields by hand, so a change of layout has to be made in both places.
void encode(ByteWriter& w, const Footer& r)
{
    w.u64(r.summary_start);
    w.u64(r.summary_offset_start);
    w.u32(r.summary_crc);
}

void encode(ByteWriter& w, const Schema& r)
{
    w.u16(r.id);
    w.str(r.name);
    w.str(r.encoding);
    w.u32(static_cast<uint32_t>(r.data.size()));
    w.raw(r.data.data(), r.data.size());
}

void encode(ByteWriter& w, const Channel& r)
{
    w.u16(r.id);
    w.u16(r.schema_id);
    w.str(r.topic);
    w.str(r.message_encoding);
    encode_map(w, r.metadata);
}

// Writes exactly kMessageFixed bytes. Writer::write_message computes the record length from that
// constant, so a field added here must be counted there.
void encode_message_fields(ByteWriter& w, uint16_t channel_id, uint32_t sequence, uint64_t log_time,
                           uint64_t publish_time)
{
    w.u16(channel_id);
    w.u32(sequence);
    w.u64(log_time);
    w.u64(publish_time);
}

void encode(ByteWriter& w, const MessageIndex& r)
{
    w.u16(r.channel_id);
    // The prefix is in bytes at two uint64 values per entry: three entries give 48.
    w.u32(static_cast<uint32_t>(r.records.size() * 16));
    for (const auto& e : r.records) {
        w.u64(e.log_time);
        w.u64(e.offset);
    }
}

void encode(ByteWriter& w, const ChunkIndex& r)
{
    w.u64(r.message_start_time);
    w.u64(r.message_end_time);
    w.u64(r.chunk_start_offset);
    w.u64(r.chunk_length);
    encode_map(w, r.message_index_offsets);
    w.u64(r.message_index_length);
    w.str(r.compression);
    w.u64(r.compressed_size);
    w.u64(r.uncompressed_size);
}

void encode(ByteWriter& w, const Attachment& r)
{
    // append_record has already put the opcode and length in the buffer, so the CRC has to begin
    // at this record's content.
    const size_t start = w.size();
    w.u64(r.log_time);
    w.u64(r.create_time);
    w.str(r.name);
    w.str(r.media_type);
    w.u64(r.data.size());
    w.raw(r.data.data(), r.data.size());
    w.u32(crc32_update(0, w.data_at(start), w.size() - start));
}

void encode(ByteWriter& w, const AttachmentIndex& r)
{
    w.u64(r.offset);
    w.u64(r.length);
    w.u64(r.log_time);
    w.u64(r.create_time);
    w.u64(r.data_size);
    w.str(r.name);
    w.str(r.media_type);
}

void encode(ByteWriter& w, const Metadata& r)
{
    w.str(r.name);
    encode_map(w, r.metadata);
}

void encode(ByteWriter& w, const MetadataIndex& r)
{
    w.u64(r.offset);
    w.u64(r.length);
    w.str(r.name);
}

void encode(ByteWriter& w, const Statistics& r)
{
    w.u64(r.message_count);
    w.u16(r.schema_count);
    w.u32(r.channel_count);
    w.u32(r.attachment_count);
    w.u32(r.metadata_count);
    w.u32(r.chunk_count);
    w.u64(r.message_start_time);
    w.u64(r.message_end_time);
    encode_map(w, r.channel_message_counts);
}

void encode(ByteWriter& w, const SummaryOffset& r)
{
    w.u8(r.group_opcode);
    w.u64(r.group_start);
    w.u64(r.group_length);
}

bool parse(ByteReader& r, Header& out)
{
    out.profile = r.str();
    out.library = r.str();
    return r.ok();
}

bool parse(ByteReader& r, Footer& out)
{
    out.summary_start = r.u64();
    out.summary_offset_start = r.u64();
    out.summary_crc = r.u32();
    return r.ok();
}

bool parse(ByteReader& r, Schema& out)
{
    out.id = r.u16();
    out.name = r.str();
    out.encoding = r.str();
    const uint32_t n = r.u32();
    const uint8_t* p = r.take(n);
    if (p != nullptr)
        out.data.assign(p, p + n);
    return r.ok();
}

bool parse(ByteReader& r, Channel& out)
{
    out.id = r.u16();
    out.schema_id = r.u16();
    out.topic = r.str();
    out.message_encoding = r.str();
    // parse_map can fail in its own reader while r is still fine, so both results count.
    return parse_map(r, out.metadata) && r.ok();
}

bool parse(ByteReader& r, MessageView& out)
{
    out.channel_id = r.u16();
    out.sequence = r.u32();
    out.log_time = r.u64();
    out.publish_time = r.u64();
    // The data has no length field: it is whatever is left of the content, so r must end where the
    // record ends. Content of 30 bytes leaves 30 - 22 = 8.
    out.size = r.remaining();
    out.data = r.take(out.size);
    return r.ok();
}

bool parse(ByteReader& r, ChunkView& out)
{
    out.message_start_time = r.u64();
    out.message_end_time = r.u64();
    out.uncompressed_size = r.u64();
    out.uncompressed_crc = r.u32();
    out.compression = r.str();
    out.records_size = r.u64();
    // The CRC was only read, not checked: it covers the uncompressed records, which do not exist
    // yet at this point.
    out.records = r.take(out.records_size);
    return r.ok();
}

bool parse(ByteReader& r, MessageIndex& out)
{
    out.channel_id = r.u16();
    const uint32_t n = r.u32();
    const uint8_t* p = r.take(n);
    // A partial entry makes the whole index invalid: 40 bytes are refused, 48 give three entries.
    if (p == nullptr || n % 16 != 0)
        return false;
    ByteReader entries(p, n);
    out.records.resize(n / 16);
    for (auto& e : out.records) {
        e.log_time = entries.u64();
        e.offset = entries.u64();
    }
    return entries.ok();
}

bool parse(ByteReader& r, ChunkIndex& out)
{
    out.message_start_time = r.u64();
    out.message_end_time = r.u64();
    out.chunk_start_offset = r.u64();
    out.chunk_length = r.u64();
    if (!parse_map(r, out.message_index_offsets))
        return false;
    out.message_index_length = r.u64();
    out.compression = r.str();
    out.compressed_size = r.u64();
    out.uncompressed_size = r.u64();
    return r.ok();
}

bool parse(ByteReader& r, AttachmentView& out)
{
    const uint8_t* start = r.position();
    out.log_time = r.u64();
    out.create_time = r.u64();
    out.name = r.str();
    out.media_type = r.str();
    out.data_size = r.u64();
    out.data = r.take(out.data_size);
    // position() marks the end of the data only if the reads so far succeeded, so the CRC is
    // computed after this check.
    if (!r.ok())
        return false;
    // A mismatch with the stored crc does not fail the parse; comparing the two is left to the
    // caller.
    out.computed_crc = crc32_update(0, start, static_cast<size_t>(r.position() - start));
    out.crc = r.u32();
    return r.ok();
}

bool parse(ByteReader& r, AttachmentIndex& out)
{
    out.offset = r.u64();
    out.length = r.u64();
    out.log_time = r.u64();
    out.create_time = r.u64();
    out.data_size = r.u64();
    out.name = r.str();
    out.media_type = r.str();
    return r.ok();
}

bool parse(ByteReader& r, Metadata& out)
{
    out.name = r.str();
    return parse_map(r, out.metadata) && r.ok();
}

bool parse(ByteReader& r, MetadataIndex& out)
{
    out.offset = r.u64();
    out.length = r.u64();
    out.name = r.str();
    return r.ok();
}

bool parse(ByteReader& r, Statistics& out)
{
    out.message_count = r.u64();
    out.schema_count = r.u16();
    out.channel_count = r.u32();
    out.attachment_count = r.u32();
    out.metadata_count = r.u32();
    out.chunk_count = r.u32();
    out.message_start_time = r.u64();
    out.message_end_time = r.u64();
    return parse_map(r, out.channel_message_counts) && r.ok();
}

bool parse(ByteReader& r, SummaryOffset& out)
{
    out.group_opcode = r.u8();
    out.group_start = r.u64();
    out.group_length = r.u64();
    return r.ok();
}

}  // namespace lirex::mcap
