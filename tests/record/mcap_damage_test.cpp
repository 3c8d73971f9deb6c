/*
 * Damages recordings and checks that Reader still delivers the messages outside the damage and
 * reports what was lost. The Damage fixture writes one sample file for each compression and works
 * out how many messages each chunk holds; its tests alter copies of those bytes and take their
 * expected results from these counts. A separate test exercises decompress and Writer at the chunk
 * size limit. Two tests compare the peak memory of the process before and after a read.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <functional>
#include <random>

#include <zstd.h>

#include "mcap_files.h"

namespace lirex::mcap::test {
namespace {

class Damage : public ::testing::TestWithParam<Compression> {
protected:
    void SetUp() override
    {
        sent_ = sample_messages(60, 11);
        ASSERT_TRUE(write_sample(dir_.file("whole.mcap"), GetParam(), sent_).ok());
        whole_ = read_bytes(dir_.file("whole.mcap"));
        Reader reader;
        ASSERT_TRUE(reader.open(dir_.file("whole.mcap")).ok());
        chunks_ = reader.chunks();
        // Messages per chunk, in order: the chunks hold the messages in
        // the order they were written.
        size_t next = 0;
        // A message is counted to the first chunk whose end time is not before its log time. This
        // needs log times that rise in writing order and no time shared across a chunk border.
        // With chunks ending at 10 and 20 and messages at 5, 10, 15 and 20, the counts are 2 and
        // 2.
        for (const ChunkInfo& c : chunks_) {
            size_t n = 0;
            while (next + n < sent_.size() && sent_[next + n].log_time <= c.message_end_time)
                ++n;
            per_chunk_.push_back(n);
            next += n;
        }
        // A message left over would make every expected count in the tests wrong, so the fixture
        // stops here.
        ASSERT_EQ(next, sent_.size());
    }

    // Messages in the chunks that end at or before the cut.
    size_t whole_before(uint64_t cut) const
    {
        size_t n = 0;
        // A chunk that ends exactly at the cut is whole: one at offset 100 with length 50 counts
        // for a cut at 150 but not at 149.
        for (size_t i = 0; i < chunks_.size(); ++i)
            if (chunks_[i].offset + chunks_[i].length <= cut)
                n += per_chunk_[i];
        return n;
    }

    ScratchDir dir_;
    std::vector<Sent> sent_;
    std::vector<uint8_t> whole_;
    std::vector<ChunkInfo> chunks_;
    std::vector<size_t> per_chunk_;
};

TEST_P(Damage, AFileCutAnywhereReadsUpToItsLastWholeChunk)
{
    // The fixed seed repeats the same cuts on each run, so a failure can be reproduced.
    std::mt19937_64 random(1234);
    const uint64_t header_end = chunks_.front().offset;  // magic, header, schemas, channels, metadata
    // The chosen cuts are the borders: an empty file, half of the 8-byte opening magic, the magic
    // alone, everything before the first chunk, exactly one whole chunk, and a file that lacks one
    // byte or all of its closing magic.
    std::vector<uint64_t> cuts = {0, 4, 8, header_end, chunks_.front().offset + chunks_.front().length,
                                  whole_.size() - 1, whole_.size() - 8};
    for (int i = 0; i < 40; ++i)
        cuts.push_back(std::uniform_int_distribution<uint64_t>(0, whole_.size() - 1)(random));

    for (const uint64_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole_.size()));
        const std::string path = dir_.file("cut.mcap");
        write_bytes(path, whole_.data(), cut);
        Reader reader;
        const Status opened = reader.open(path);
        // Refusal is accepted only while the cut falls before the first chunk. From there on the
        // file must open, even when it holds no whole chunk and the expected count is 0.
        if (cut < header_end && !opened.ok())
            continue;  // too little is left to be a recording: refused, not misread
        ASSERT_TRUE(opened.ok()) << opened.message();
        EXPECT_TRUE(reader.cut());
        EXPECT_LE(reader.readable_end(), cut);
        EXPECT_NE(reader.verify().message().find("cut off"), std::string::npos);
        const Received got = read_all(reader);
        ASSERT_TRUE(got.status.ok()) << got.status.message();
        const size_t expected = whole_before(cut);
        ASSERT_EQ(got.messages.size(), expected);
        EXPECT_EQ(reader.statistics().message_count, expected);
        for (size_t i = 0; i < expected; ++i)
            ASSERT_EQ(got.messages[i].data, sent_[i].data) << "message " << i;
        // Channels and metadata are written ahead of the first chunk, so no cut from there on may
        // lose them.
        if (cut >= header_end) {
            EXPECT_EQ(reader.channels().size(), 2u);
            EXPECT_EQ(reader.metadata().size(), 1u);
        }
    }
}

// Messages of every chunk but the one at index `damaged`, in order.
std::vector<Sent> without_chunk(const std::vector<Sent>& sent, const std::vector<size_t>& per_chunk, size_t damaged)
{
    std::vector<Sent> out;
    size_t next = 0;
    for (size_t i = 0; i < per_chunk.size(); ++i) {
        if (i != damaged)
            out.insert(out.end(), sent.begin() + static_cast<std::ptrdiff_t>(next),
                       sent.begin() + static_cast<std::ptrdiff_t>(next + per_chunk[i]));
        // The position moves past the damaged chunk too, or the later ranges would be shifted.
        // With counts 3, 2 and 4 and chunk 1 damaged, messages 0 to 2 and 5 to 8 remain.
        next += per_chunk[i];
    }
    return out;
}

// One chunk damaged in ways a reader meets: the walk steps over that chunk
// alone, delivers every message after it, and says how many it lost.
TEST_P(Damage, ADamagedChunkIsSteppedOverAndItsLossCounted)
{
    struct Case {
        const char* name;
        size_t chunk;
        std::function<void(std::vector<uint8_t>&, const ChunkInfo&)> damage;
        const char* reported;
    };
    // The compressed records are the last field of a chunk record, so going back half their size
    // from the record's end lands in their middle: offset 1000, length 500 and 400 compressed
    // bytes give 1300. The CRC begins 33 bytes into the record, after 1 byte of opcode and four
    // 8-byte fields.
    const Case cases[] = {
        {"a flipped byte in the records", 2,
         [](std::vector<uint8_t>& b, const ChunkInfo& c) { b[c.offset + c.length - c.compressed_size / 2] ^= 0x40; },
         "at byte"},
        {"a flipped bit in the first chunk's CRC", 0,
         // Opcode, record length, start and end time, uncompressed size.
         [](std::vector<uint8_t>& b, const ChunkInfo& c) { b[c.offset + 1 + 8 + 8 + 8 + 8] ^= 0x01; }, "at byte"},
        {"a record length of 2^64-1", 1,
         [](std::vector<uint8_t>& b, const ChunkInfo& c) {
             // Added to a file offset this value wraps round to a small number, so a bounds check
             // that simply adds the length would let it pass. All its bytes are 0xFF, so byte
             // order plays no part.
             const uint64_t huge = ~uint64_t{0};
             std::memcpy(&b[c.offset + 1], &huge, 8);
         },
         "record length beyond the end of the file"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The position comes from the undamaged file, so it stays right even when the damage hits
        // the chunk's own length field.
        const ChunkInfo& chunk = chunks_.at(k.chunk);
        std::vector<uint8_t> bad = whole_;
        k.damage(bad, chunk);
        const std::string path = dir_.file("damaged.mcap");
        write_bytes(path, bad.data(), bad.size());

        Reader reader;
        ASSERT_TRUE(reader.open(path).ok());
        std::vector<Sent> got;
        // The qualified name is needed, because plain Damage means the fixture here.
        std::vector<mcap::Damage> damage;
        const Status st = reader.for_each_message(
            [&](const MessageView& m) {
                got.push_back({m.channel_id, m.sequence, m.log_time, std::vector<uint8_t>(m.data, m.data + m.size)});
                return true;
            },
            &damage);
        // The status reports a failure although the walk went on to the end, so a failed status
        // does not mean that delivery stopped at the damage.
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.message().find(k.reported), std::string::npos) << st.message();
        ASSERT_EQ(damage.size(), 1u);
        EXPECT_EQ(damage[0].offset, chunk.offset);
        ASSERT_TRUE(damage[0].lost_known) << "the message indexes after the chunk tell what it held";
        uint64_t lost = 0;
        // Losses are kept by channel; their sum must equal the number of messages the fixture
        // counted for the chunk.
        for (const auto& [channel, n] : damage[0].lost)
            lost += n;
        EXPECT_EQ(lost, per_chunk_[k.chunk]);
        const std::vector<Sent> expected = without_chunk(sent_, per_chunk_, k.chunk);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i].data, expected[i].data) << "message " << i;
        EXPECT_FALSE(reader.verify().ok());
    }
}

// One flipped bit makes the summary CRC fail, but opening still succeeds: the reader notes one
// problem and rebuilds its view from the rest of the file. The scan has to find the same chunks
// and message count that the intact summary gave.
TEST_P(Damage, ADamagedSummaryFallsBackToAScan)
{
    std::vector<uint8_t> bad = whole_;
    // The last byte of the summary offsets, before the footer.
    bad[bad.size() - kFooterRecord - sizeof kMagic - 1] ^= 0x01;
    const std::string path = dir_.file("summary.mcap");
    write_bytes(path, bad.data(), bad.size());

    Reader reader;
    ASSERT_TRUE(reader.open(path).ok());
    ASSERT_EQ(reader.problems().size(), 1u);
    EXPECT_NE(reader.problems()[0].find("summary CRC mismatch"), std::string::npos);
    EXPECT_EQ(reader.statistics().message_count, sent_.size());
    EXPECT_EQ(reader.chunks().size(), chunks_.size());
    EXPECT_EQ(read_all(reader).messages.size(), sent_.size());
}

// These bytes lie in no chunk, so no chunk CRC covers them. The file opens normally, and the
// change comes to light only when verify checks the whole data section.
TEST_P(Damage, AFlippedByteOutsideTheChunksFailsTheDataSectionCrc)
{
    std::vector<uint8_t> bad = whole_;
    bad[chunks_.front().offset - 20] ^= 0x01;  // inside the metadata record
    const std::string path = dir_.file("data.mcap");
    write_bytes(path, bad.data(), bad.size());
    Reader reader;
    ASSERT_TRUE(reader.open(path).ok());
    const Status verified = reader.verify();
    EXPECT_NE(verified.message().find("data section CRC mismatch"), std::string::npos) << verified.message();
}

long peak_rss_kb()
{
    // On Linux ru_maxrss is in kilobytes and is the highest value the process has reached. It
    // never falls, so the difference of two calls shows only growth beyond the earlier peak.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_P(Damage, AChunkClaimingGigabytesCostsNoMoreMemoryThanItHolds)
{
    if (GetParam() == Compression::None)
        GTEST_SKIP() << "an uncompressed chunk's size is that of its record";
    std::vector<uint8_t> bad = whole_;
    const ChunkInfo& third = chunks_.at(2);
    // The value, 3 GiB, is copied in the host's byte order, which must be little-endian because
    // MCAP's integers are.
    const uint64_t claimed = uint64_t{3} << 30;
    // Opcode, record length, start and end time, then the uncompressed size.
    std::memcpy(&bad[third.offset + 1 + 8 + 16], &claimed, 8);
    const std::string path = dir_.file("huge.mcap");
    write_bytes(path, bad.data(), bad.size());

    const long before = peak_rss_kb();
    Reader reader;
    ASSERT_TRUE(reader.open(path).ok());
    const Received got = read_all(reader);
    EXPECT_FALSE(got.status.ok());
    EXPECT_NE(got.status.message().find("at byte " + std::to_string(third.offset)), std::string::npos)
        << got.status.message();
    // Only the third chunk's messages may be missing; the chunks after it are still read.
    EXPECT_EQ(got.messages.size(), sent_.size() - per_chunk_[2]);
    EXPECT_LT(peak_rss_kb() - before, 256 * 1024) << "the claimed size is never allocated";
}

INSTANTIATE_TEST_SUITE_P(Compressions, Damage,
                         ::testing::Values(Compression::None, Compression::Lz4, Compression::Zstd),
                         [](const auto& info) {
                             // Compression::None has an empty name, which GoogleTest does not
                             // accept as a parameter name, hence the substitute.
                             const auto name = compression_name(info.param);
                             return name.empty() ? std::string("none") : std::string(name);
                         });

}  // namespace
}  // namespace lirex::mcap::test

namespace lirex::mcap::test {
namespace {

// A gigabyte of zeros as one zstd frame, a few tens of kilobytes long.
std::vector<uint8_t> zstd_of_zeros(uint64_t bytes)
{
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    // The pledged size goes into the frame header, so a decoder can read it before expanding
    // anything. zstd reports an error at the end of the frame if the input does not add up to
    // exactly this many bytes.
    ZSTD_CCtx_setPledgedSrcSize(ctx.get(), bytes);
    const std::vector<uint8_t> zeros(size_t{1} << 20, 0);
    std::vector<uint8_t> out;
    std::vector<uint8_t> block(ZSTD_CStreamOutSize());
    // The input goes in 1 MiB at a time, 1024 rounds for a gigabyte, so the zeros never exist in
    // memory all at once. Only the last round closes the frame; with bytes at 0 no round runs and
    // the result is empty.
    for (uint64_t done = 0; done < bytes;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), bytes - done));
        done += n;
        ZSTD_inBuffer in{zeros.data(), n, 0};
        const ZSTD_EndDirective mode = done == bytes ? ZSTD_e_end : ZSTD_e_continue;
        // left starts at 1 so that the loop is entered. While the frame goes on, a round ends once
        // its input is consumed, as the return value may stay above zero; in the last round the
        // loop runs until zstd returns 0, meaning that the frame is completely flushed.
        for (size_t left = 1; left != 0 || in.pos < in.size;) {
            ZSTD_outBuffer o{block.data(), block.size(), 0};
            left = ZSTD_compressStream2(ctx.get(), &o, &in, mode);
            out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(o.pos));
            if (mode == ZSTD_e_continue && in.pos == in.size)
                break;
        }
    }
    return out;
}

// A small chunk that expands to a gigabyte costs at most the chunk limit to
// find out; the writer never makes a chunk beyond it.
TEST(ChunkLimit, AChunkExpandingBeyondTheLimitIsRefusedWithoutItsMemory)
{
    const uint64_t gigabyte = uint64_t{1} << 30;
    const std::vector<uint8_t> packed = zstd_of_zeros(gigabyte);
    ASSERT_LT(packed.size(), size_t{1} << 20);
    std::vector<uint8_t> out;
    std::string error;
    const long before = peak_rss_kb();
    EXPECT_FALSE(decompress("zstd", packed.data(), packed.size(), gigabyte, out, error));
    EXPECT_NE(error.find("MiB a chunk may hold"), std::string::npos) << error;
    // The shift by 10 turns the limit into kilobytes to match peak_rss_kb, and 16 * 1024 allows 16
    // MiB on top.
    EXPECT_LT(peak_rss_kb() - before, long{kMaxChunkUncompressedBytes >> 10} + 16 * 1024);

    ScratchDir dir;
    Writer w;
    ASSERT_TRUE(w.open(dir.file("big.mcap")).ok());
    uint16_t schema = 0;
    uint16_t channel = 0;
    ASSERT_TRUE(w.add_schema("test_msgs/msg/Blob", "ros2msg", "uint8[] data\n", &schema).ok());
    ASSERT_TRUE(w.add_channel(schema, "/blob", "cdr", {}, &channel).ok());
    const std::vector<uint8_t> frame(size_t{24} << 20, 7);
    for (uint32_t i = 0; i < 4; ++i)
        ASSERT_TRUE(w.write_message(channel, i, i, i, frame.data(), frame.size()).ok());
    // The data alone already equals the limit, so with the message's own header added it cannot
    // fit in any chunk, and the write must fail.
    const std::vector<uint8_t> too_big(kMaxChunkUncompressedBytes, 7);
    EXPECT_FALSE(w.write_message(channel, 9, 9, 9, too_big.data(), too_big.size()).ok());
    (void)w.close();
    Reader reader;
    ASSERT_TRUE(reader.open(dir.file("big.mcap")).ok());
    for (const ChunkInfo& c : reader.chunks())
        EXPECT_LE(c.uncompressed_size, kMaxChunkUncompressedBytes);
    // The refused message leaves no trace: the four frames accepted before it are all read back.
    EXPECT_EQ(read_all(reader).messages.size(), 4u);
}

}  // namespace
}  // namespace lirex::mcap::test
