#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "record/mcap/compression.h"
#include "record/mcap/crc32.h"
#include "record/mcap/records.h"
#include "record/mcap/status.h"

namespace lirex::mcap {

struct WriterOptions {
    Compression compression = Compression::Zstd;
    // A chunk is closed once its uncompressed records reach this size. A
    // file cut off while being written loses at most the open chunk, so
    // smaller chunks lose less and compress a little worse.
    size_t chunk_size = size_t{4} << 20;
    std::string profile = "ros2";
    std::string library = "lirex";
};

// Writes one MCAP file: header, schemas, channels and metadata in the data
// section, messages in compressed chunks each followed by its message
// indexes, and on close the data-end record with the data section's CRC,
// the summary (schemas, channels, statistics, chunk, attachment and
// metadata indexes), the summary offsets and the footer with the summary's
// CRC. Every chunk is written whole with its CRC, so a file cut off at any
// point still holds every chunk before the cut.
//
// One thread at a time. Failures come back as a Status; after a failed
// write the writer refuses further writes, and close() still closes the
// file. The destructor closes a file that is still open (summary included).
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates (or truncates) path and writes the magic and the header.
    Status open(const std::string& path, const WriterOptions& options = {});
    bool is_open() const { return fd_ >= 0; }

    // Ids start at 1 (0 means "no schema" for a channel).
    Status add_schema(const std::string& name, const std::string& encoding, const std::string& data, uint16_t* id);
    Status add_channel(uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                       const StringMap& metadata, uint16_t* id);
    // Times in nanoseconds. The message goes into the open chunk.
    Status write_message(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                         const uint8_t* data, size_t size);
    // The same for a message in two pieces, head then body, copied once
    // into the chunk.
    Status write_message(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                         const uint8_t* head, size_t head_size, const uint8_t* body, size_t body_size);
    Status write_metadata(const Metadata& metadata);
    Status write_attachment(const Attachment& attachment);
    // Closes the open chunk now (a no-op without one).
    Status flush_chunk();
    // Writes the summary and the footer and closes the file.
    Status close();

    // Bytes in the file so far, and the open chunk's uncompressed bytes.
    uint64_t bytes_written() const { return offset_; }
    size_t open_chunk_bytes() const { return chunk_.size(); }
    const Statistics& statistics() const { return stats_; }

private:
    // known_crc: the bytes' CRC, already computed, for the data section's.
    Status write_out(const void* data, size_t size, const uint32_t* known_crc = nullptr);
    Status write_buffer(const std::vector<uint8_t>& buf) { return write_out(buf.data(), buf.size()); }
    Status write_summary();
    Status fail(const std::string& what);
    void reset();

    int fd_ = -1;
    std::string path_;
    WriterOptions options_;
    std::string failure_;
    uint64_t offset_ = 0;
    Crc32 data_crc_;
    bool data_section_ = true;  // the data CRC covers what is written while set

    std::vector<Schema> schemas_;
    std::vector<Channel> channels_;
    std::vector<ChunkIndex> chunk_indexes_;
    std::vector<AttachmentIndex> attachment_indexes_;
    std::vector<MetadataIndex> metadata_indexes_;
    Statistics stats_;
    bool any_message_ = false;

    std::vector<uint8_t> chunk_;       // uncompressed records of the open chunk
    std::vector<uint8_t> compressed_;  // reused for every chunk
    std::map<uint16_t, std::vector<MessageIndexEntry>> chunk_messages_;
    uint64_t chunk_start_time_ = 0;
    uint64_t chunk_end_time_ = 0;
};

}  // namespace lirex::mcap
