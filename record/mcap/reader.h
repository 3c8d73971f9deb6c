#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "record/mcap/records.h"
#include "record/mcap/status.h"

namespace lirex::mcap {

// A chunk as the reader found it, from the chunk index or from a scan.
struct ChunkInfo {
    uint64_t offset = 0;  // of the chunk record in the file
    uint64_t length = 0;  // of the whole record
    uint64_t message_start_time = 0;
    uint64_t message_end_time = 0;
    std::string compression;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
};

// Damage a walk over the messages met and stepped over: a chunk that fails
// its CRC or does not decompress, or a record whose length runs past the
// end of the file. The walk reads on at the next record it can trust.
struct Damage {
    uint64_t offset = 0;  // of the damaged record
    std::string what;
    // Messages lost with it, per channel, from the message indexes that
    // follow a chunk; empty with lost_known false when none survived.
    std::map<uint16_t, uint64_t> lost;
    bool lost_known = false;
};

// Reads an MCAP file (mapped read-only). open() takes the summary through
// the footer when the file ends with a valid one; otherwise (a file cut off
// while being written, or a damaged summary) it scans the data section from
// the start and keeps everything up to the last whole record, and cut()
// says so. Chunks are checked against their CRCs whenever they are
// decompressed; problems() lists every damage found on the way.
//
// Failures come back as a Status; no exception leaves the class. After
// open() the reader is immutable and may be used from several threads.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Status open(const std::string& path);

    const Header& header() const { return header_; }
    const std::map<uint16_t, Schema>& schemas() const { return schemas_; }
    const std::map<uint16_t, Channel>& channels() const { return channels_; }
    const std::vector<ChunkInfo>& chunks() const { return chunks_; }
    // From the summary, or counted by the scan of a cut file.
    const Statistics& statistics() const { return stats_; }
    const std::vector<Metadata>& metadata() const { return metadata_; }
    const std::vector<AttachmentIndex>& attachments() const { return attachments_; }

    // The file has no valid footer and summary: it was cut off (or its end
    // is damaged) and holds what came before the last whole record.
    bool cut() const { return cut_; }
    // Bytes of the file, and the end of the last whole record a scan found
    // (the file's size for a complete file).
    uint64_t file_size() const { return size_; }
    uint64_t readable_end() const { return readable_end_; }
    const std::vector<std::string>& problems() const { return problems_; }

    using MessageFn = std::function<bool(const MessageView& message)>;
    // Every message in file order, unchunked ones and those in chunks. fn
    // returns false to stop. A chunk that fails its CRC or does not
    // decompress, or a record that claims more bytes than the file has, is
    // stepped over: the walk goes on with the next whole chunk, lists what
    // it stepped over in *damage (when given) and ends with an error naming
    // the first of them. No message of a damaged chunk is delivered.
    Status for_each_message(const MessageFn& fn, std::vector<Damage>* damage = nullptr) const;

    // An attachment's data, checked against its CRC.
    Status read_attachment(const AttachmentIndex& index, std::vector<uint8_t>& data) const;

    // A full check: every record of the data section, every chunk's CRC,
    // every attachment's CRC and the data section's CRC. Lists what it
    // finds in the result.
    Status verify() const;

private:
    Status open_mapped();
    bool read_summary(std::string& why);
    void scan();
    Status chunk_records(const uint8_t* content, uint64_t size, uint64_t offset, std::vector<uint8_t>& buffer,
                         const uint8_t** records, uint64_t* records_size) const;

    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t readable_end_ = 0;
    Header header_;
    uint64_t data_start_ = 0;  // after the magic and the header
    std::map<uint16_t, Schema> schemas_;
    std::map<uint16_t, Channel> channels_;
    std::vector<ChunkInfo> chunks_;
    Statistics stats_;
    std::vector<Metadata> metadata_;
    std::vector<AttachmentIndex> attachments_;
    bool cut_ = false;
    std::vector<std::string> problems_;
};

}  // namespace lirex::mcap
