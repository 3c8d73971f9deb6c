/*
 * Streams an MCAP file front to back through one descriptor. Messages gather in chunk_ until
 * flush_chunk() writes them, while schemas, channels, metadata and attachments go out at once and
 * can so land ahead of messages handed over earlier. offset_ and data_crc_ follow the bytes
 * written; the index vectors and stats_ collect what write_summary() puts at the end. The order is
 * open(), schemas before their channels, channels before their messages, then close(). The first
 * failed write or compression stays in failure_ and makes later calls refuse until the writer is
 * closed and opened again.
 */
#include "record/mcap/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace lirex::mcap {


// A writer dropped while still open is finished as by close(), last chunk and summary included,
// but an error from it is lost; call close() to learn of one.
Writer::~Writer()
{
    if (fd_ >= 0)
        (void)close();
}

// Brings the per-file state back to empty so one Writer can record several files in turn.
// data_section_ turns true before the magic is written, so the data section's CRC starts at the
// file's first byte.
void Writer::reset()
{
    failure_.clear();
    offset_ = 0;
    data_crc_ = Crc32();
    data_section_ = true;
    schemas_.clear();
    channels_.clear();
    chunk_indexes_.clear();
    attachment_indexes_.clear();
    metadata_indexes_.clear();
    stats_ = Statistics();
    any_message_ = false;
    chunk_.clear();
    chunk_messages_.clear();
}

// Records an error that leaves the file unusable for further writing. Only the first is kept, as
// later ones tend to follow from it. Refused arguments, such as an unknown channel id, use
// Status::error instead and leave the writer usable.
Status Writer::fail(const std::string& what)
{
    if (failure_.empty())
        failure_ = what;
    return Status::error(what);
}

// Writes all of data or fails. While in the data section the bytes also enter data_crc_; a caller
// that already has their CRC passes it in known_crc, and it is combined by length without reading
// the bytes again.
Status Writer::write_out(const void* data, size_t size, const uint32_t* known_crc)
{
    const auto* p = static_cast<const uint8_t*>(data);
    if (data_section_) {
        if (known_crc != nullptr)
            data_crc_.append(*known_crc, size);
        else
            data_crc_.update(p, size);
    }
    size_t left = size;
    // write() may take fewer bytes than asked, or be interrupted by a signal before taking any, so
    // the loop goes on from where it stopped.
    while (left > 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("cannot write " + path_ + ": " + std::strerror(errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // Moves only once everything is written. After a partial write it no longer matches the file,
    // which is why the failure has to block later calls: they would index wrong offsets.
    offset_ += size;
    return {};
}

Status Writer::open(const std::string& path, const WriterOptions& options)
{
    return guarded([&]() -> Status {
        if (fd_ >= 0)
            return Status::error("writer already open");
        // A link at path is replaced, never written through: a symbolic
        // link, or a file with other names, keeps what it points to. A
        // pipe or a device is written as it is.
        struct stat existing {};
        int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
        if (::lstat(path.c_str(), &existing) == 0 &&
            (S_ISLNK(existing.st_mode) || (S_ISREG(existing.st_mode) && existing.st_nlink > 1))) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                return Status::error("cannot replace " + path + ": " + std::strerror(errno));
            // With the old name gone, O_EXCL makes the open fail if something else takes the path
            // in between, rather than truncating it.
            flags |= O_EXCL;
        }
        const int fd = ::open(path.c_str(), flags, 0644);
        if (fd < 0)
            return Status::error("cannot create " + path + ": " + std::strerror(errno));
        // State is reset only after the file is open, so a failed open() leaves fd_ at -1 and the
        // next attempt starts afresh.
        reset();
        fd_ = fd;
        path_ = path;
        options_ = options;
        // A chunk size of 0 becomes 1, which puts each message in a chunk of its own.
        options_.chunk_size = std::clamp<size_t>(options_.chunk_size, 1, kMaxChunkUncompressedBytes);
        std::vector<uint8_t> buf(kMagic, kMagic + sizeof kMagic);
        append_record(buf, Opcode::Header, Header{options_.profile, options_.library});
        return write_buffer(buf);
    });
}

Status Writer::add_schema(const std::string& name, const std::string& encoding, const std::string& data,
                          uint16_t* id)
{
    return guarded([&]() -> Status {
        if (fd_ < 0 || !failure_.empty())
            return Status::error(fd_ < 0 ? "writer not open" : failure_);
        if (schemas_.size() >= 0xFFFE)
            return Status::error("too many schemas");
        Schema s;
        // Ids count from 1 because the format keeps schema id 0 for channels without a schema.
        s.id = static_cast<uint16_t>(schemas_.size() + 1);
        s.name = name;
        s.encoding = encoding;
        s.data.assign(data.begin(), data.end());
        std::vector<uint8_t> buf;
        append_record(buf, Opcode::Schema, s);
        if (Status st = write_buffer(buf); !st)
            return st;
        *id = s.id;
        schemas_.push_back(std::move(s));
        stats_.schema_count = static_cast<uint16_t>(schemas_.size());
        return {};
    });
}

Status Writer::add_channel(uint16_t schema_id, const std::string& topic, const std::string& message_encoding,
                           const StringMap& metadata, uint16_t* id)
{
    return guarded([&]() -> Status {
        if (fd_ < 0 || !failure_.empty())
            return Status::error(fd_ < 0 ? "writer not open" : failure_);
        // Ids run from 1 to schemas_.size(), so this one comparison finds unknown ids and lets 0
        // through.
        if (schema_id > schemas_.size())
            return Status::error("unknown schema id " + std::to_string(schema_id));
        if (channels_.size() >= 0xFFFF)
            return Status::error("too many channels");
        Channel c;
        c.id = static_cast<uint16_t>(channels_.size());
        c.schema_id = schema_id;
        c.topic = topic;
        c.message_encoding = message_encoding;
        c.metadata = metadata;
        std::vector<uint8_t> buf;
        append_record(buf, Opcode::Channel, c);
        if (Status st = write_buffer(buf); !st)
            return st;
        *id = c.id;
        // Entered at zero so that a channel that never gets a message still shows in the
        // statistics.
        stats_.channel_message_counts[c.id] = 0;
        channels_.push_back(std::move(c));
        stats_.channel_count = static_cast<uint32_t>(channels_.size());
        return {};
    });
}

Status Writer::write_message(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                             const uint8_t* data, size_t size)
{
    return write_message(channel_id, sequence, log_time, publish_time, data, size, nullptr, 0);
}

// Appends one message, given in two pieces, to the pending chunk. Success means it is buffered,
// not yet in the file; a write error surfaces on the call that flushes the chunk, or in close().
Status Writer::write_message(uint16_t channel_id, uint32_t sequence, uint64_t log_time, uint64_t publish_time,
                             const uint8_t* head, size_t head_size, const uint8_t* body, size_t body_size)
{
    const size_t size = head_size + body_size;
    return guarded([&]() -> Status {
        if (fd_ < 0 || !failure_.empty())
            return Status::error(fd_ < 0 ? "writer not open" : failure_);
        if (channel_id >= channels_.size())
            return Status::error("unknown channel id " + std::to_string(channel_id));
        // The whole record counts, not just the data: 100 bytes of data take 9 + 22 + 100 = 131.
        const uint64_t record = kRecordPrefix + kMessageFixed + uint64_t{size};
        if (record > kMaxChunkUncompressedBytes)
            return Status::error("a message of " + std::to_string(size) + " bytes does not fit in a chunk");
        // A chunk stays within what a reader accepts.
        if (!chunk_.empty() && chunk_.size() + record > kMaxChunkUncompressedBytes) {
            if (Status st = flush_chunk(); !st)
                return st;
        }
        if (chunk_.empty()) {
            chunk_start_time_ = log_time;
            chunk_end_time_ = log_time;
            // Room for a full chunk and the message that ends it, made once
            // for the recording: grown by doubling, the buffer would copy
            // what it holds and touch fresh memory several times a chunk.
            const uint64_t room = std::min<uint64_t>(uint64_t{options_.chunk_size} + record, kMaxChunkUncompressedBytes);
            if (chunk_.capacity() < room)
                chunk_.reserve(room);
        }
        // Must come before the record is appended, since chunk_.size() is then where the record
        // starts. Two messages of 100 bytes get offsets 0 and 131.
        chunk_messages_[channel_id].push_back({log_time, chunk_.size()});
        ByteWriter w(chunk_);
        w.u8(static_cast<uint8_t>(Opcode::Message));
        w.u64(kMessageFixed + size);
        encode_message_fields(w, channel_id, sequence, log_time, publish_time);
        w.raw(head, head_size);
        if (body_size != 0)
            w.raw(body, body_size);
        // Log times may arrive out of order, so both ends are tracked instead of taking the first
        // and last message.
        chunk_start_time_ = std::min(chunk_start_time_, log_time);
        chunk_end_time_ = std::max(chunk_end_time_, log_time);

        // The statistics start at zero, and a minimum taken against that would stay zero; the
        // first message sets both ends.
        if (!any_message_) {
            stats_.message_start_time = log_time;
            stats_.message_end_time = log_time;
            any_message_ = true;
        }
        stats_.message_start_time = std::min(stats_.message_start_time, log_time);
        stats_.message_end_time = std::max(stats_.message_end_time, log_time);
        ++stats_.message_count;
        ++stats_.channel_message_counts[channel_id];
        // Checked after appending, so a chunk may exceed chunk_size by part of a message. With
        // 1000 and records of 131 bytes, seven make 917 and stay; the eighth makes 1048 and
        // flushes.
        if (chunk_.size() >= options_.chunk_size)
            return flush_chunk();
        return {};
    });
}

// Writes the pending chunk, then its message indexes directly behind it, and remembers a chunk
// index for the summary. With nothing pending it succeeds without writing, so no empty chunk
// arises.
Status Writer::flush_chunk()
{
    return guarded([&]() -> Status {
        if (fd_ < 0 || !failure_.empty())
            return Status::error(fd_ < 0 ? "writer not open" : failure_);
        if (chunk_.empty())
            return {};
        // The one pass over the records' bytes; an uncompressed chunk's
        // part of the data section's CRC is derived from it.
        const uint32_t crc = crc32_update(0, chunk_.data(), chunk_.size());
        const bool stored = options_.compression == Compression::None;
        if (!stored && !compress(options_.compression, chunk_.data(), chunk_.size(), compressed_))
            return fail("chunk compression failed");
        // A stored chunk is written straight from chunk_, without a copy.
        const std::vector<uint8_t>& body = stored ? chunk_ : compressed_;
        const std::string_view name = compression_name(options_.compression);

        ChunkIndex index;
        index.message_start_time = chunk_start_time_;
        index.message_end_time = chunk_end_time_;
        index.chunk_start_offset = offset_;
        index.compression = std::string(name);
        index.compressed_size = body.size();
        index.uncompressed_size = chunk_.size();

        std::vector<uint8_t> head;
        ByteWriter w(head);
        w.u8(static_cast<uint8_t>(Opcode::Chunk));
        // The length is summed by hand because the body is written separately from the head. The
        // second 4 is the length prefix of the name: a 4-byte name and a 1000-byte body give 44 +
        // 1000 = 1044.
        w.u64(8 + 8 + 8 + 4 + 4 + name.size() + 8 + body.size());
        w.u64(chunk_start_time_);
        w.u64(chunk_end_time_);
        w.u64(chunk_.size());
        w.u32(crc);
        w.str(name);
        w.u64(body.size());
        if (Status st = write_buffer(head); !st)
            return st;
        // Only a stored body has the bytes that crc was taken over; a compressed one has to be
        // read for the data section's CRC.
        if (Status st = write_out(body.data(), body.size(), stored ? &crc : nullptr); !st)
            return st;
        index.chunk_length = offset_ - index.chunk_start_offset;

        std::vector<uint8_t> indexes;
        const uint64_t indexes_start = offset_;
        for (auto& [channel, entries] : chunk_messages_) {
            // Offsets count from the start of the file and are taken before the record is
            // appended, so each points at its opcode byte.
            index.message_index_offsets[channel] = indexes_start + indexes.size();
            append_record(indexes, Opcode::MessageIndex, MessageIndex{channel, std::move(entries)});
        }
        if (Status st = write_buffer(indexes); !st)
            return st;
        index.message_index_length = indexes.size();

        chunk_indexes_.push_back(std::move(index));
        stats_.chunk_count = static_cast<uint32_t>(chunk_indexes_.size());
        // Clearing keeps the buffer's capacity, so the reservation made in write_message() serves
        // the next chunk too.
        chunk_.clear();
        chunk_messages_.clear();
        return {};
    });
}

Status Writer::write_metadata(const Metadata& metadata)
{
    return guarded([&]() -> Status {
        if (fd_ < 0 || !failure_.empty())
            return Status::error(fd_ < 0 ? "writer not open" : failure_);
        std::vector<uint8_t> buf;
        append_record(buf, Opcode::Metadata, metadata);
        // Built before the write, while offset_ still is where the record will start. The length
        // includes the 9 bytes of opcode and length.
        const MetadataIndex index{offset_, buf.size(), metadata.name};
        if (Status st = write_buffer(buf); !st)
            return st;
        metadata_indexes_.push_back(index);
        stats_.metadata_count = static_cast<uint32_t>(metadata_indexes_.size());
        return {};
    });
}

Status Writer::write_attachment(const Attachment& attachment)
{
    return guarded([&]() -> Status {
        if (fd_ < 0 || !failure_.empty())
            return Status::error(fd_ < 0 ? "writer not open" : failure_);
        std::vector<uint8_t> buf;
        append_record(buf, Opcode::Attachment, attachment);
        AttachmentIndex index;
        index.offset = offset_;
        // The length covers the whole record, data_size below only the attachment's own bytes.
        index.length = buf.size();
        index.log_time = attachment.log_time;
        index.create_time = attachment.create_time;
        index.data_size = attachment.data.size();
        index.name = attachment.name;
        index.media_type = attachment.media_type;
        if (Status st = write_buffer(buf); !st)
            return st;
        attachment_indexes_.push_back(std::move(index));
        stats_.attachment_count = static_cast<uint32_t>(attachment_indexes_.size());
        return {};
    });
}

// Ends the data section and writes summary, footer and closing magic. The flush comes first, as it
// still adds to the data section, the chunk indexes and the statistics.
Status Writer::write_summary()
{
    if (Status st = flush_chunk(); !st)
        return st;
    {
        std::vector<uint8_t> buf;
        ByteWriter w(buf);
        w.u8(static_cast<uint8_t>(Opcode::DataEnd));
        w.u64(4);
        w.u32(data_crc_.value());
        // The CRC has been taken by now; DataEnd and all that follows lie outside it.
        data_section_ = false;
        if (Status st = write_buffer(buf); !st)
            return st;
    }

    // The summary groups, each remembered for its summary offset record.
    const uint64_t summary_start = offset_;
    std::vector<uint8_t> summary;
    std::vector<SummaryOffset> offsets;
    // Appends one kind of record as a contiguous group and notes its place; an empty kind gets no
    // offset record. If the summary starts at 5000 and the schemas take 120 bytes, their entry is
    // 5000 and 120, and the next group starts at 5120.
    auto group = [&](Opcode op, const auto& records) {
        if (records.empty())
            return;
        const uint64_t start = summary_start + summary.size();
        for (const auto& r : records)
            append_record(summary, op, r);
        offsets.push_back({static_cast<uint8_t>(op), start, summary_start + summary.size() - start});
    };
    group(Opcode::Schema, schemas_);
    group(Opcode::Channel, channels_);
    group(Opcode::Statistics, std::vector<Statistics>{stats_});
    group(Opcode::ChunkIndex, chunk_indexes_);
    group(Opcode::AttachmentIndex, attachment_indexes_);
    group(Opcode::MetadataIndex, metadata_indexes_);
    const uint64_t summary_offset_start = summary_start + summary.size();
    for (const auto& o : offsets)
        append_record(summary, Opcode::SummaryOffset, o);

    // The summary CRC runs from the summary's start through the footer's
    // two offset fields.
    Footer footer{summary_start, summary_offset_start, 0};
    // The footer is written field by field because its CRC covers its own opening bytes. The CRC
    // is computed before its field is appended, so the buffer then ends exactly at the second
    // offset.
    ByteWriter w(summary);
    w.u8(static_cast<uint8_t>(Opcode::Footer));
    w.u64(kFooterContent);
    w.u64(footer.summary_start);
    w.u64(footer.summary_offset_start);
    w.u32(crc32_update(0, summary.data(), summary.size()));
    w.raw(kMagic, sizeof kMagic);
    return write_buffer(summary);
}

// Finishes the file and releases the descriptor in every case. After an earlier failure no summary
// is written, and a reader has to scan what is there.
Status Writer::close()
{
    Status result = guarded([&]() -> Status {
        if (fd_ < 0)
            return Status::error("writer not open");
        if (!failure_.empty())
            return Status::error(failure_);
        return write_summary();
    });
    // An error from closing is reported only if nothing failed before, so the first cause is the
    // one returned.
    if (fd_ >= 0 && ::close(fd_) != 0 && result.ok())
        result = Status::error("cannot close " + path_ + ": " + std::strerror(errno));
    // Cleared even when closing failed: the descriptor is not closed twice, and open() can be
    // called again.
    fd_ = -1;
    return result;
}

}  // namespace lirex::mcap
