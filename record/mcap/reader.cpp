/*
 * Maps an MCAP file read-only and serves its messages and attachments from the mapping. open
 * checks the magic and header, then takes schemas, channels, chunk list and statistics from the
 * summary, or from a scan of the data section when the summary is missing or unusable. Both ways
 * fill the same members, which the later calls read without changing. walk_records steps through
 * the records for all of them, and chunk_records unpacks a chunk and checks its CRC. Damage is
 * collected, stepped over where possible and reported at the end as one Status.
 */
#include "record/mcap/reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "record/mcap/compression.h"
#include "record/mcap/crc32.h"

namespace lirex::mcap {

namespace {

std::string at_offset(const char* what, uint64_t offset)
{
    return std::string(what) + " at byte " + std::to_string(offset);
}

// One record in place.
struct RecordView {
    Opcode op;
    // Points into the mapping or, for records inside a compressed chunk, into the decompression
    // buffer that the next chunk overwrites, so a view must not be kept beyond the visit.
    const uint8_t* content;
    uint64_t length;
    uint64_t offset;  // of the opcode byte, from the start of the walked range's base
};

// DataEnd is reported after that record has been visited, while a Footer is not visited at all.
// Incomplete means that a record's prefix or content runs past the range, and End that the range
// was used up exactly.
enum class WalkEnd { End, DataEnd, Footer, Incomplete, Stopped };

// Walks the records of [data + begin, data + end) in order. visit returns
// false to stop. Reports where it stopped in *stop_offset.
template <typename Visit>
WalkEnd walk_records(const uint8_t* data, uint64_t begin, uint64_t end, uint64_t* stop_offset, Visit&& visit)
{
    // On return this is the start of the record that stopped the walk or, after DataEnd and End,
    // the first byte behind the last record.
    uint64_t at = begin;
    WalkEnd how = WalkEnd::End;
    while (at < end) {
        if (end - at < kRecordPrefix) {
            how = WalkEnd::Incomplete;
            break;
        }
        const auto op = static_cast<Opcode>(data[at]);
        uint64_t length = 0;
        std::memcpy(&length, data + at + 1, 8);
        // Compared with what is left, because adding a huge damaged length to at could wrap
        // around. With 100 bytes left, a content of 91 still fits behind the prefix of 9.
        if (length > end - at - kRecordPrefix) {
            how = WalkEnd::Incomplete;
            break;
        }
        if (op == Opcode::Footer) {
            how = WalkEnd::Footer;
            break;
        }
        if (!visit(RecordView{op, data + at + kRecordPrefix, length, at})) {
            how = WalkEnd::Stopped;
            break;
        }
        at += kRecordPrefix + length;
        if (op == Opcode::DataEnd) {
            how = WalkEnd::DataEnd;
            break;
        }
    }
    *stop_offset = at;
    return how;
}

}  // namespace

Reader::~Reader()
{
    if (data_ != nullptr)
        ::munmap(const_cast<uint8_t*>(data_), size_);
}

Status Reader::open(const std::string& path)
{
    return guarded([&]() -> Status {
        // A second mapping would replace the pointer to the first, which could then not be
        // unmapped.
        if (data_ != nullptr)
            return Status::error("reader already open");
        // Without blocking: a pipe at path would wait for a writer here,
        // and is refused below.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return Status::error("cannot open " + path + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return Status::error(path + " is not a regular file");
        }
        size_ = static_cast<uint64_t>(st.st_size);
        if (size_ < sizeof kMagic) {
            ::close(fd);
            return Status::error(path + " is not an MCAP file (too short)");
        }
        // The mapping stays valid after the descriptor is closed. An empty file, which mmap
        // refuses, was turned away above.
        void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED)
            return Status::error("cannot map " + path + ": " + std::strerror(errno));
        // Set before the content is looked at, so that the destructor unmaps the file even when
        // open_mapped fails.
        data_ = static_cast<const uint8_t*>(map);
        if (Status st2 = open_mapped(); !st2)
            return Status::error(path + ": " + st2.message());
        return {};
    });
}

Status Reader::open_mapped()
{
    if (std::memcmp(data_, kMagic, sizeof kMagic) != 0)
        return Status::error("not an MCAP file (no magic at the start)");
    uint64_t after = 0;
    bool have_header = false;
    // The visitor stops at once, so a header counts only as the very first record.
    walk_records(data_, sizeof kMagic, size_, &after, [&](const RecordView& r) {
        if (r.op == Opcode::Header) {
            ByteReader br(r.content, r.length);
            have_header = parse(br, header_);
        }
        return false;
    });
    if (!have_header)
        return Status::error("no header record after the magic");
    // The walk has shown that this prefix is in bounds. A header content of 30 bytes puts
    // data_start_ at 8 + 9 + 30 = 47.
    ByteReader head(data_ + sizeof kMagic + 1, 8);
    data_start_ = sizeof kMagic + kRecordPrefix + head.u64();
    readable_end_ = size_;

    std::string why;
    if (read_summary(why))
        return {};
    if (!why.empty())
        problems_.push_back(why);
    // read_summary may have filled these in part before it gave up. scan appends to the lists and
    // adds to the counts, so leftovers would be counted twice.
    schemas_.clear();
    channels_.clear();
    chunks_.clear();
    metadata_.clear();
    attachments_.clear();
    stats_ = Statistics();
    scan();
    return {};
}

// True when the footer and summary were read whole. False with why empty
// for a file that simply ends without a footer (cut), with why set when a
// footer is there but the summary is unusable.
bool Reader::read_summary(std::string& why)
{
    const uint64_t tail = kFooterRecord + sizeof kMagic;
    // The size test comes first: it keeps the offsets counted back from the end inside the file
    // and behind the header.
    if (size_ < data_start_ + tail || std::memcmp(data_ + size_ - sizeof kMagic, kMagic, sizeof kMagic) != 0 ||
        data_[size_ - tail] != static_cast<uint8_t>(Opcode::Footer)) {
        cut_ = true;
        return false;
    }
    const uint64_t footer_at = size_ - tail;
    ByteReader fr(data_ + footer_at + 1, kFooterRecord - 1);
    const uint64_t footer_length = fr.u64();
    Footer footer;
    if (footer_length != kFooterContent || !parse(fr, footer)) {
        cut_ = true;
        return false;
    }
    if (footer.summary_start == 0)
        return false;  // a valid file without a summary: scan it
    if (footer.summary_start < data_start_ || footer.summary_start > footer_at ||
        (footer.summary_offset_start != 0 &&
         (footer.summary_offset_start < footer.summary_start || footer.summary_offset_start > footer_at))) {
        why = "footer points outside the file; contents read by a scan";
        return false;
    }
    if (footer.summary_crc != 0) {
        // The CRC covers the summary plus the footer's opcode, length and two 8-byte offsets, and
        // stops right before the CRC field itself.
        const uint64_t covered = footer_at + kRecordPrefix + 16 - footer.summary_start;
        if (crc32_update(0, data_ + footer.summary_start, covered) != footer.summary_crc) {
            why = "summary CRC mismatch; contents read by a scan";
            return false;
        }
    }
    const uint64_t summary_end = footer.summary_offset_start != 0 ? footer.summary_offset_start : footer_at;
    bool have_stats = false;
    bool bad = false;
    uint64_t stop = 0;
    const WalkEnd end = walk_records(data_, footer.summary_start, summary_end, &stop, [&](const RecordView& r) {
        ByteReader br(r.content, r.length);
        switch (r.op) {
        case Opcode::Schema: {
            Schema s;
            bad |= !parse(br, s);
            // Stored even when the parse failed, since bad ends the walk and open_mapped then
            // clears everything.
            schemas_[s.id] = std::move(s);
            break;
        }
        case Opcode::Channel: {
            Channel c;
            bad |= !parse(br, c);
            channels_[c.id] = std::move(c);
            break;
        }
        case Opcode::Statistics:
            bad |= !parse(br, stats_);
            have_stats = true;
            break;
        case Opcode::ChunkIndex: {
            ChunkIndex ci;
            bad |= !parse(br, ci);
            chunks_.push_back({ci.chunk_start_offset, ci.chunk_length, ci.message_start_time, ci.message_end_time,
                               ci.compression, ci.compressed_size, ci.uncompressed_size});
            break;
        }
        case Opcode::AttachmentIndex: {
            AttachmentIndex ai;
            bad |= !parse(br, ai);
            attachments_.push_back(std::move(ai));
            break;
        }
        case Opcode::MetadataIndex: {
            MetadataIndex mi;
            bad |= !parse(br, mi);
            // The index holds no content, so the record is fetched from the data section. Each
            // test makes the next one valid: a parsed index, an offset before the summary, a
            // length that fits, and then the look at the opcode.
            if (bad || mi.offset >= footer.summary_start || mi.length < kRecordPrefix ||
                mi.length > footer.summary_start - mi.offset || data_[mi.offset] != static_cast<uint8_t>(Opcode::Metadata)) {
                bad = true;
                break;
            }
            ByteReader mr(data_ + mi.offset + kRecordPrefix, mi.length - kRecordPrefix);
            Metadata m;
            bad |= !parse(mr, m);
            metadata_.push_back(std::move(m));
            break;
        }
        default: break;
        }
        return !bad;
    });
    if (bad || end == WalkEnd::Incomplete) {
        why = "summary records are damaged; contents read by a scan";
        return false;
    }
    // for_each_message resumes at these offsets after damage, so a bad one rejects the whole
    // summary. The length is tested first to keep the subtraction from wrapping.
    for (const ChunkInfo& c : chunks_) {
        if (c.offset < data_start_ || c.length > footer.summary_start || c.offset > footer.summary_start - c.length) {
            why = "chunk index points outside the data section; contents read by a scan";
            return false;
        }
    }
    // why stays empty here, so open_mapped scans without noting a problem.
    if (!have_stats)
        return false;  // counts come from a scan
    return true;
}

// On success *records points into the mapping for an uncompressed chunk and into buffer otherwise,
// so it holds only until buffer is used for the next chunk. offset serves the error texts alone.
Status Reader::chunk_records(const uint8_t* content, uint64_t size, uint64_t offset, std::vector<uint8_t>& buffer,
                             const uint8_t** records, uint64_t* records_size) const
{
    ByteReader br(content, size);
    ChunkView chunk;
    if (!parse(br, chunk))
        return Status::error(at_offset("chunk record too short", offset));
    if (chunk.compression.empty()) {
        // Callers walk uncompressed_size bytes straight in the mapping, so the claim must match
        // what the record holds.
        if (chunk.records_size != chunk.uncompressed_size)
            return Status::error(at_offset("uncompressed chunk size differs from its record", offset));
        *records = chunk.records;
    } else {
        std::string error;
        if (!decompress(chunk.compression, chunk.records, chunk.records_size, chunk.uncompressed_size, buffer, error))
            return Status::error(at_offset(("chunk: " + error).c_str(), offset));
        *records = buffer.data();
    }
    *records_size = chunk.uncompressed_size;
    // A stored CRC of 0 means that none was recorded.
    if (chunk.uncompressed_crc != 0 && crc32_update(0, *records, chunk.uncompressed_size) != chunk.uncompressed_crc)
        return Status::error(at_offset("chunk CRC mismatch", offset));
    return {};
}

// Reads the data section of a file without a usable summary.
void Reader::scan()
{
    std::vector<uint8_t> buffer;
    bool any_time = false;
    auto count_message = [&](const uint8_t* content, uint64_t length) {
        ByteReader br(content, length);
        MessageView m;
        if (!parse(br, m))
            return;
        ++stats_.message_count;
        ++stats_.channel_message_counts[m.channel_id];
        // The first message sets both ends; starting from 0 would pin the start time to 0.
        if (!any_time) {
            stats_.message_start_time = stats_.message_end_time = m.log_time;
            any_time = true;
        }
        stats_.message_start_time = std::min(stats_.message_start_time, m.log_time);
        stats_.message_end_time = std::max(stats_.message_end_time, m.log_time);
    };
    auto schema_or_channel = [&](const RecordView& r) {
        ByteReader br(r.content, r.length);
        if (r.op == Opcode::Schema) {
            Schema s;
            if (parse(br, s))
                schemas_[s.id] = std::move(s);
        } else if (r.op == Opcode::Channel) {
            Channel c;
            if (parse(br, c)) {
                // Lists a channel without messages with a count of 0. try_emplace leaves an
                // existing count alone when the channel record is repeated in a later chunk.
                stats_.channel_message_counts.try_emplace(c.id, 0);
                channels_[c.id] = std::move(c);
            }
        }
    };

    uint64_t stop = 0;
    const WalkEnd end = walk_records(data_, data_start_, size_, &stop, [&](const RecordView& r) {
        switch (r.op) {
        case Opcode::Schema:
        case Opcode::Channel: schema_or_channel(r); break;
        case Opcode::Message: count_message(r.content, r.length); break;
        case Opcode::Chunk: {
            ByteReader br(r.content, r.length);
            ChunkView view;
            if (!parse(br, view)) {
                problems_.push_back(at_offset("chunk record too short", r.offset));
                break;
            }
            // Listed before it is unpacked, so a damaged chunk still counts and for_each_message
            // can use its position and length to resume.
            chunks_.push_back({r.offset, kRecordPrefix + r.length, view.message_start_time, view.message_end_time,
                               view.compression, view.records_size, view.uncompressed_size});
            const uint8_t* records = nullptr;
            uint64_t records_size = 0;
            if (Status st = chunk_records(r.content, r.length, r.offset, buffer, &records, &records_size); !st) {
                problems_.push_back(st.message());
                break;
            }
            uint64_t inner_stop = 0;
            // Chunks can carry schema and channel records too, so both levels feed the same two
            // helpers.
            walk_records(records, 0, records_size, &inner_stop, [&](const RecordView& inner) {
                if (inner.op == Opcode::Message)
                    count_message(inner.content, inner.length);
                else
                    schema_or_channel(inner);
                return true;
            });
            break;
        }
        case Opcode::Metadata: {
            ByteReader br(r.content, r.length);
            Metadata m;
            if (parse(br, m))
                metadata_.push_back(std::move(m));
            break;
        }
        case Opcode::Attachment: {
            ByteReader br(r.content, r.length);
            AttachmentView a;
            if (parse(br, a)) {
                // Builds the entry from the record itself, so read_attachment works the same after
                // a scan as with a summary.
                AttachmentIndex ai;
                ai.offset = r.offset;
                ai.length = kRecordPrefix + r.length;
                ai.log_time = a.log_time;
                ai.create_time = a.create_time;
                ai.data_size = a.data_size;
                ai.name = a.name;
                ai.media_type = a.media_type;
                attachments_.push_back(std::move(ai));
            }
            break;
        }
        default: break;
        }
        return true;
    });
    // A finished data section ends with DataEnd or a footer; running out of records before either
    // means a cut. If the last record starts at byte 5000 of 5200 and is not whole, readable_end_
    // becomes 5000, and later walks end there instead of meeting the partial record.
    if (end == WalkEnd::Incomplete || end == WalkEnd::End) {
        cut_ = true;
        readable_end_ = stop;
    }
    stats_.schema_count = static_cast<uint16_t>(schemas_.size());
    stats_.channel_count = static_cast<uint32_t>(channels_.size());
    stats_.chunk_count = static_cast<uint32_t>(chunks_.size());
    stats_.metadata_count = static_cast<uint32_t>(metadata_.size());
    stats_.attachment_count = static_cast<uint32_t>(attachments_.size());
}

// Calls fn for messages in file order, not sorted by time. fn returns false to end early, which is
// not an error by itself. Damaged chunks are noted and passed over, while a message record too
// short to parse ends the walk. With any damage the result is an error even though the readable
// messages were delivered; damage_out gets the details.
Status Reader::for_each_message(const MessageFn& fn, std::vector<Damage>* damage_out) const
{
    return guarded([&]() -> Status {
        if (data_ == nullptr)
            return Status::error("reader not open");
        std::vector<uint8_t> buffer;
        std::vector<Damage> damage;
        Status failure;
        bool stopped = false;
        // The damaged chunk whose message indexes may follow.
        bool counting_lost = false;
        auto deliver = [&](const RecordView& r) {
            ByteReader br(r.content, r.length);
            MessageView m;
            if (!parse(br, m)) {
                failure = Status::error(at_offset("message record too short", r.offset));
                return false;
            }
            if (!fn(m)) {
                stopped = true;
                return false;
            }
            return true;
        };
        auto visit = [&](const RecordView& r) {
            if (r.op == Opcode::MessageIndex) {
                // The index records behind a damaged chunk still tell how many messages it had per
                // channel: one entry stands for one message.
                if (counting_lost) {
                    ByteReader br(r.content, r.length);
                    MessageIndex index;
                    if (parse(br, index)) {
                        damage.back().lost[index.channel_id] += index.records.size();
                        damage.back().lost_known = true;
                    }
                }
                return true;
            }
            // Another kind of record ends the run of indexes, so a later chunk's indexes are not
            // charged to this damage.
            counting_lost = false;
            if (r.op == Opcode::Message)
                return deliver(r);
            if (r.op != Opcode::Chunk)
                return true;
            const uint8_t* records = nullptr;
            uint64_t records_size = 0;
            if (Status st = chunk_records(r.content, r.length, r.offset, buffer, &records, &records_size); !st) {
                damage.push_back({r.offset, st.message(), {}, false});
                counting_lost = true;
                return true;
            }
            uint64_t inner_stop = 0;
            // The outer walk does not see how this inner one ended, so failure and stopped carry
            // the decision out.
            walk_records(records, 0, records_size, &inner_stop, [&](const RecordView& inner) {
                return inner.op == Opcode::Message ? deliver(inner) : true;
            });
            return failure.ok() && !stopped;
        };
        uint64_t at = data_start_;
        while (at < readable_end_) {
            uint64_t stop = 0;
            const WalkEnd end = walk_records(data_, at, readable_end_, &stop, visit);
            if (end != WalkEnd::Incomplete)
                break;
            // A record that runs past the end of what the file holds: its
            // length is damaged. Go on at the next chunk the index knows.
            damage.push_back({stop, at_offset("record length beyond the end of the file", stop), {}, false});
            counting_lost = false;
            uint64_t next = readable_end_;
            for (const ChunkInfo& c : chunks_) {
                // Both branches move forward, which makes the outer loop end: the length must
                // exceed the prefix, and other chunks must start after stop. With stop at 1000 and
                // a listed length of 500 the walk resumes at 1500; otherwise it resumes at the
                // nearest listed chunk behind 1000, or ends if there is none.
                if (c.offset == stop && c.length > kRecordPrefix && c.length <= readable_end_ - stop) {
                    // The index knows this chunk's length: its message
                    // indexes, which come next, tell what it held.
                    next = stop + c.length;
                    counting_lost = true;
                    break;
                }
                if (c.offset > stop)
                    next = std::min(next, c.offset);
            }
            at = next;
        }
        if (damage_out != nullptr)
            *damage_out = damage;
        // A failure outranks the collected damage, which has still been handed out above.
        if (!failure.ok() || damage.empty())
            return failure;
        std::string text = damage.front().what;
        if (damage.size() > 1)
            text += " (and " + std::to_string(damage.size() - 1) + " more damaged records)";
        return Status::error(text);
    });
}

Status Reader::read_attachment(const AttachmentIndex& index, std::vector<uint8_t>& data) const
{
    return guarded([&]() -> Status {
        if (data_ == nullptr)
            return Status::error("reader not open");
        // open does not check the ranges of the summary's attachment entries, so the range is
        // tested here before the opcode is touched. The length is compared with what is left, so
        // that no sum can wrap.
        if (index.offset >= readable_end_ || index.length < kRecordPrefix ||
            index.length > readable_end_ - index.offset || data_[index.offset] != static_cast<uint8_t>(Opcode::Attachment))
            return Status::error(at_offset("no attachment record", index.offset));
        ByteReader br(data_ + index.offset + kRecordPrefix, index.length - kRecordPrefix);
        AttachmentView a;
        if (!parse(br, a))
            return Status::error(at_offset("attachment record too short", index.offset));
        if (a.crc != 0 && a.crc != a.computed_crc)
            return Status::error(at_offset("attachment CRC mismatch", index.offset));
        data.assign(a.data, a.data + a.data_size);
        return {};
    });
}

// Goes on after a bad chunk or attachment, so one call lists all it found, joined with semicolons.
// Messages inside the chunks are not parsed; a chunk passes when it unpacks to its stated size and
// matches its CRC.
Status Reader::verify() const
{
    return guarded([&]() -> Status {
        if (data_ == nullptr)
            return Status::error("reader not open");
        std::vector<std::string> found;
        std::vector<uint8_t> buffer;
        uint64_t stop = 0;
        const WalkEnd end = walk_records(data_, data_start_, readable_end_, &stop, [&](const RecordView& r) {
            if (r.op == Opcode::Chunk) {
                const uint8_t* records = nullptr;
                uint64_t records_size = 0;
                if (Status st = chunk_records(r.content, r.length, r.offset, buffer, &records, &records_size); !st)
                    found.push_back(st.message());
            } else if (r.op == Opcode::Attachment) {
                ByteReader br(r.content, r.length);
                AttachmentView a;
                // An attachment too short to parse is reported in the same words. A stored CRC of
                // 0 passes unchecked.
                if (!parse(br, a) || (a.crc != 0 && a.crc != a.computed_crc))
                    found.push_back(at_offset("attachment CRC mismatch", r.offset));
            } else if (r.op == Opcode::DataEnd) {
                ByteReader br(r.content, r.length);
                const uint32_t expected = br.u32();
                // This CRC runs from the first byte of the file, so magic and header are included,
                // up to the opcode of the DataEnd record. It relies on walk_records handing
                // DataEnd to the visitor before it stops.
                if (br.ok() && expected != 0 && crc32_update(0, data_, r.offset) != expected)
                    found.push_back(at_offset("data section CRC mismatch, data end", r.offset));
            }
            return true;
        });
        // Unlike for_each_message, this walk does not resume at a later chunk, so records behind
        // this point stay unchecked.
        if (end == WalkEnd::Incomplete)
            found.push_back(at_offset("record length beyond the end of the file", stop));
        if (cut_)
            found.push_back("file cut off after byte " + std::to_string(readable_end_) + " of " +
                            std::to_string(size_));
        if (found.empty())
            return Status();
        std::string text = found.front();
        for (size_t i = 1; i < found.size(); ++i)
            text += "; " + found[i];
        return Status::error(text);
    });
}

}  // namespace lirex::mcap
