#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "record/mcap/byte_io.h"

// The records of an MCAP file as the format lays them out: an opcode
// byte, a uint64 content length, the content. Each record type has an encoder that appends its content and a parser that
// reads it back; a parser returns false for content too short for its
// fields (extra bytes at the end are allowed, as the format asks, so that
// later versions may add fields).
namespace lirex::mcap {

inline constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
inline constexpr size_t kRecordPrefix = 9;  // opcode + uint64 length

enum class Opcode : uint8_t {
    Header = 0x01,
    Footer = 0x02,
    Schema = 0x03,
    Channel = 0x04,
    Message = 0x05,
    Chunk = 0x06,
    MessageIndex = 0x07,
    ChunkIndex = 0x08,
    Attachment = 0x09,
    AttachmentIndex = 0x0A,
    Statistics = 0x0B,
    Metadata = 0x0C,
    MetadataIndex = 0x0D,
    SummaryOffset = 0x0E,
    DataEnd = 0x0F,
};

using StringMap = std::map<std::string, std::string>;

struct Header {
    std::string profile;
    std::string library;
};

struct Footer {
    uint64_t summary_start = 0;
    uint64_t summary_offset_start = 0;
    uint32_t summary_crc = 0;
};
// Footer content is fixed: two offsets and the CRC.
inline constexpr size_t kFooterContent = 20;
inline constexpr size_t kFooterRecord = kRecordPrefix + kFooterContent;

struct Schema {
    uint16_t id = 0;
    std::string name;
    std::string encoding;
    std::vector<uint8_t> data;
};

struct Channel {
    uint16_t id = 0;
    uint16_t schema_id = 0;
    std::string topic;
    std::string message_encoding;
    StringMap metadata;
};

// A message in place: data points into the buffer it was parsed from.
struct MessageView {
    uint16_t channel_id = 0;
    uint32_t sequence = 0;
    uint64_t log_time = 0;
    uint64_t publish_time = 0;
    const uint8_t* data = nullptr;
    size_t size = 0;
};
inline constexpr size_t kMessageFixed = 2 + 4 + 8 + 8;

// A chunk's fixed fields; records (compressed) stay in place.
struct ChunkView {
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    uint64_t uncompressed_size = 0;
    uint32_t uncompressed_crc = 0;
    std::string compression;
    const uint8_t* records = nullptr;
    uint64_t records_size = 0;
};

struct MessageIndexEntry {
    uint64_t log_time = 0;
    uint64_t offset = 0;  // from the start of the chunk's uncompressed records
};

struct MessageIndex {
    uint16_t channel_id = 0;
    std::vector<MessageIndexEntry> records;
};

struct ChunkIndex {
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    uint64_t chunk_start_offset = 0;
    uint64_t chunk_length = 0;
    std::map<uint16_t, uint64_t> message_index_offsets;
    uint64_t message_index_length = 0;
    std::string compression;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
};

struct Attachment {
    uint64_t log_time = 0;
    uint64_t create_time = 0;
    std::string name;
    std::string media_type;
    std::vector<uint8_t> data;
};

struct AttachmentIndex {
    uint64_t offset = 0;
    uint64_t length = 0;
    uint64_t log_time = 0;
    uint64_t create_time = 0;
    uint64_t data_size = 0;
    std::string name;
    std::string media_type;
};

struct Metadata {
    std::string name;
    StringMap metadata;
};

struct MetadataIndex {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string name;
};

struct Statistics {
    uint64_t message_count = 0;
    uint16_t schema_count = 0;
    uint32_t channel_count = 0;
    uint32_t attachment_count = 0;
    uint32_t metadata_count = 0;
    uint32_t chunk_count = 0;
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    std::map<uint16_t, uint64_t> channel_message_counts;
};

struct SummaryOffset {
    uint8_t group_opcode = 0;
    uint64_t group_start = 0;
    uint64_t group_length = 0;
};

// Encoders append the content only; append_record frames it.
void encode(ByteWriter& w, const Header& r);
void encode(ByteWriter& w, const Footer& r);
void encode(ByteWriter& w, const Schema& r);
void encode(ByteWriter& w, const Channel& r);
void encode(ByteWriter& w, const MessageIndex& r);
void encode(ByteWriter& w, const ChunkIndex& r);
void encode(ByteWriter& w, const Attachment& r);
void encode(ByteWriter& w, const AttachmentIndex& r);
void encode(ByteWriter& w, const Metadata& r);
void encode(ByteWriter& w, const MetadataIndex& r);
void encode(ByteWriter& w, const Statistics& r);
void encode(ByteWriter& w, const SummaryOffset& r);
// A message's fixed fields; its data follows as the rest of the record.
void encode_message_fields(ByteWriter& w, uint16_t channel_id, uint32_t sequence, uint64_t log_time,
                           uint64_t publish_time);

// Appends opcode, length and the content that encode() writes for r.
template <typename R>
void append_record(std::vector<uint8_t>& out, Opcode op, const R& r)
{
    ByteWriter w(out);
    w.u8(static_cast<uint8_t>(op));
    const size_t length_at = out.size();
    w.u64(0);
    encode(w, r);
    const uint64_t length = out.size() - length_at - 8;
    std::memcpy(out.data() + length_at, &length, 8);
}

bool parse(ByteReader& r, Header& out);
bool parse(ByteReader& r, Footer& out);
bool parse(ByteReader& r, Schema& out);
bool parse(ByteReader& r, Channel& out);
bool parse(ByteReader& r, MessageView& out);  // data: the rest of the content
bool parse(ByteReader& r, ChunkView& out);
bool parse(ByteReader& r, MessageIndex& out);
bool parse(ByteReader& r, ChunkIndex& out);
bool parse(ByteReader& r, AttachmentIndex& out);
bool parse(ByteReader& r, Metadata& out);
bool parse(ByteReader& r, MetadataIndex& out);
bool parse(ByteReader& r, Statistics& out);
bool parse(ByteReader& r, SummaryOffset& out);
// An attachment's fields, its data in place and its CRC over everything
// before the CRC field (0 means none was written).
struct AttachmentView {
    uint64_t log_time = 0;
    uint64_t create_time = 0;
    std::string name;
    std::string media_type;
    const uint8_t* data = nullptr;
    uint64_t data_size = 0;
    uint32_t crc = 0;
    uint32_t computed_crc = 0;
};
bool parse(ByteReader& r, AttachmentView& out);

}  // namespace lirex::mcap
