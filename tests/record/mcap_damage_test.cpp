/*
 * Damages a valid recording in several ways and checks what the MCAP reader still delivers and how
 * it reports the damage. The fixture writes 60 messages, keeps the file's bytes and chunk table,
 * and works out how many messages each chunk holds. The tests then write an altered copy, open it
 * and compare the result with those figures. Because expected counts and error offsets come from
 * the intact file, they fit each of the three compressions the suite runs with.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <random>

#include "mcap_files.h"

namespace lirex::mcap::test {
namespace {

// SetUp builds the intact recording anew for each test. Tests alter copies of whole_, never whole_
// itself, so chunks_ and per_chunk_ keep describing it.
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
        // A chunk takes the messages from next on whose log time is not past its end time. With
        // messages at 10, 30, 40 and 70 and chunks ending at 30 and 70, the counts are 2 and 2.
        // This relies on log times that never decrease.
        for (const ChunkInfo& c : chunks_) {
            size_t n = 0;
            while (next + n < sent_.size() && sent_[next + n].log_time <= c.message_end_time)
                ++n;
            per_chunk_.push_back(n);
            next += n;
        }
        // A message left over here would make the expected counts in the tests too low.
        ASSERT_EQ(next, sent_.size());
    }

    // Messages in the chunks that end at or before the cut.
    size_t whole_before(uint64_t cut) const
    {
        // A chunk of 50 bytes at offset 100 counts for a cut at 150 but not for one at 149.
        size_t n = 0;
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
    // The fixed seed repeats the same cuts on the next run, so a failure can be reproduced from
    // the position in the trace.
    std::mt19937_64 random(1234);
    const uint64_t header_end = chunks_.front().offset;  // magic, header, schemas, channels, metadata
    // The edges: an empty file, a cut inside and just after the 8-byte magic, no chunk, exactly
    // one chunk, one byte missing, and the closing magic missing. All cuts, random ones included,
    // are shorter than the file, as the check of reader.cut() requires.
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
        // Before header_end either outcome is accepted, but a file that does open must pass the
        // checks below with zero messages. From header_end on, opening has to succeed.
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
        if (cut >= header_end) {
            EXPECT_EQ(reader.channels().size(), 2u);
            EXPECT_EQ(reader.metadata().size(), 1u);
        }
    }
}

TEST_P(Damage, AFlippedByteInAChunkIsReportedNotDelivered)
{
    // The third chunk leaves two intact ones before it, whose messages must still arrive.
    const ChunkInfo& third = chunks_.at(2);
    std::vector<uint8_t> bad = whole_;
    // A byte well inside the chunk's records.
    bad[third.offset + third.length - third.compressed_size / 2] ^= 0x40;
    const std::string path = dir_.file("flipped.mcap");
    write_bytes(path, bad.data(), bad.size());

    Reader reader;
    // Opening succeeds because the summary is intact; the damage comes to light only when the
    // chunk is read or the file verified.
    ASSERT_TRUE(reader.open(path).ok());
    EXPECT_FALSE(reader.cut());
    const Received got = read_all(reader);
    ASSERT_FALSE(got.status.ok());
    EXPECT_NE(got.status.message().find("at byte " + std::to_string(third.offset)), std::string::npos)
        << got.status.message();
    EXPECT_EQ(got.messages.size(), per_chunk_[0] + per_chunk_[1]) << "the chunks before it are delivered";
    const Status verified = reader.verify();
    EXPECT_FALSE(verified.ok());
    EXPECT_NE(verified.message().find("data section CRC mismatch"), std::string::npos) << verified.message();
}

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
    // The data section is untouched, so the scan must arrive at the same totals as the intact
    // file.
    EXPECT_EQ(reader.statistics().message_count, sent_.size());
    EXPECT_EQ(reader.chunks().size(), chunks_.size());
    EXPECT_EQ(read_all(reader).messages.size(), sent_.size());
}

TEST_P(Damage, AFlippedByteOutsideTheChunksFailsTheDataSectionCrc)
{
    std::vector<uint8_t> bad = whole_;
    bad[chunks_.front().offset - 20] ^= 0x01;  // inside the metadata record
    const std::string path = dir_.file("data.mcap");
    write_bytes(path, bad.data(), bad.size());
    Reader reader;
    // No chunk is affected, so opening succeeds and it takes verify to find the change.
    ASSERT_TRUE(reader.open(path).ok());
    const Status verified = reader.verify();
    EXPECT_NE(verified.message().find("data section CRC mismatch"), std::string::npos) << verified.message();
}

// On Linux ru_maxrss is in kilobytes. It is a high-water mark that never falls, so the difference
// of two readings is the growth of the peak, not the memory in use.
long peak_rss_kb()
{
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
    EXPECT_EQ(got.messages.size(), per_chunk_[0] + per_chunk_[1]);
    // Both sides are in kilobytes: the limit is 256 MiB, while the claimed 3 GiB would be
    // 3,145,728.
    EXPECT_LT(peak_rss_kb() - before, 256 * 1024) << "the claimed size is never allocated";
}

INSTANTIATE_TEST_SUITE_P(Compressions, Damage,
                         ::testing::Values(Compression::None, Compression::Lz4, Compression::Zstd),
                         [](const auto& info) {
                             const auto name = compression_name(info.param);
                             // The name is empty for Compression::None, and gtest does not accept
                             // an empty test name suffix.
                             return name.empty() ? std::string("none") : std::string(name);
                         });

}  // namespace
}  // namespace lirex::mcap::test
