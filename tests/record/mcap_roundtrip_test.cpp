/*
 * Checks the MCAP layer by itself: the checksum, a full write and read in each compression, the
 * decompressor, and the refusals of writer and reader. The round trip cases write a known list of
 * messages, then compare the reader's summary, its messages and its own verification with that
 * list. The decompressor case builds its input directly with the zstd and lz4 libraries, so it
 * does not depend on how the writer frames a chunk.
 */
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <zstd.h>

#include "mcap_files.h"
#include "record/mcap/crc32.h"

namespace lirex::mcap::test {
namespace {

TEST(Crc32, MatchesTheStandardCheckValueInPieces)
{
    const char* text = "123456789";
    EXPECT_EQ(crc32_update(0, text, 9), 0xCBF43926u);
    // Incremental over an odd split, and across the eight-byte path.
    EXPECT_EQ(crc32_update(crc32_update(0, text, 3), text + 3, 6), 0xCBF43926u);
    // 1000 bytes taken at once must give the same sum as 1000 calls of one byte each, where no
    // call is long enough to take eight bytes together.
    std::vector<uint8_t> big(1000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 31);
    uint32_t bytewise = 0;
    for (uint8_t b : big)
        bytewise = crc32_update(bytewise, &b, 1);
    EXPECT_EQ(crc32_update(0, big.data(), big.size()), bytewise);
}

// The parameter is the compression, so each TEST_P below runs once for every value in the
// instantiation.
class RoundTrip : public ::testing::TestWithParam<Compression> {};

TEST_P(RoundTrip, EveryRecordComesBackWithSummaryAndIndexes)
{
    ScratchDir dir;
    const std::string path = dir.file("a.mcap");
    const auto sent = sample_messages(60, 7);
    ASSERT_TRUE(write_sample(path, GetParam(), sent).ok());

    Reader reader;
    ASSERT_TRUE(reader.open(path).ok());
    EXPECT_FALSE(reader.cut());
    EXPECT_TRUE(reader.problems().empty());
    EXPECT_EQ(reader.header().profile, "ros2");
    ASSERT_EQ(reader.schemas().size(), 2u);
    ASSERT_EQ(reader.channels().size(), 2u);
    EXPECT_EQ(reader.channels().at(0).topic, "/blob");
    EXPECT_EQ(reader.channels().at(0).metadata.at("offered_qos_profiles"), "");
    // The schema is found through the channel's schema_id, not by a fixed number. Its text comes
    // back without a terminating zero.
    EXPECT_EQ(reader.schemas().at(reader.channels().at(1).schema_id).data,
              std::vector<uint8_t>({'s', 't', 'r', 'i', 'n', 'g', ' ', 't', 'e', 'x', 't', '\n'}));

    const Statistics& stats = reader.statistics();
    EXPECT_EQ(stats.message_count, sent.size());
    EXPECT_EQ(stats.channel_message_counts.at(0), 40u);
    EXPECT_EQ(stats.channel_message_counts.at(1), 20u);
    EXPECT_EQ(stats.message_start_time, sent.front().log_time);
    // The last of 60 messages lies 59 steps of 33,333,333 ns after the first, which is
    // 1,966,666,647 ns.
    EXPECT_EQ(stats.message_end_time, sent.back().log_time);
    EXPECT_EQ(stats.metadata_count, 1u);
    EXPECT_EQ(stats.attachment_count, 1u);
    // The 40 blobs alone hold at least 800,000 bytes, against 65,536 per chunk. With a single
    // chunk the index would hardly be tested.
    ASSERT_GT(reader.chunks().size(), 5u) << "a small chunk size makes many chunks";
    EXPECT_EQ(stats.chunk_count, reader.chunks().size());
    for (const ChunkInfo& c : reader.chunks())
        EXPECT_EQ(c.compression, compression_name(GetParam()));

    ASSERT_EQ(reader.metadata().size(), 1u);
    EXPECT_EQ(reader.metadata()[0].name, "session");
    EXPECT_EQ(reader.metadata()[0].metadata.at("rate"), "30");
    std::vector<uint8_t> attachment;
    ASSERT_TRUE(reader.read_attachment(reader.attachments().at(0), attachment).ok());
    EXPECT_EQ(attachment, std::vector<uint8_t>({1, 2, 3, 4, 5}));

    const Received got = read_all(reader);
    ASSERT_TRUE(got.status.ok()) << got.status.message();
    // The sizes must agree before the loop, which indexes both lists by the same number.
    ASSERT_EQ(got.messages.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got.messages[i].channel, sent[i].channel);
        EXPECT_EQ(got.messages[i].sequence, sent[i].sequence);
        EXPECT_EQ(got.messages[i].log_time, sent[i].log_time);
        EXPECT_EQ(got.messages[i].data, sent[i].data) << "message " << i;
    }
    EXPECT_TRUE(reader.verify().ok()) << reader.verify().message();
}

TEST_P(RoundTrip, AFileWithoutMessagesIsComplete)
{
    ScratchDir dir;
    const std::string path = dir.file("empty.mcap");
    // Schemas, channels, metadata and the attachment are still written here; only messages are
    // absent, and the summary must then list no chunks.
    ASSERT_TRUE(write_sample(path, GetParam(), {}).ok());
    Reader reader;
    ASSERT_TRUE(reader.open(path).ok());
    EXPECT_FALSE(reader.cut());
    EXPECT_EQ(reader.statistics().message_count, 0u);
    EXPECT_TRUE(reader.chunks().empty());
    EXPECT_TRUE(read_all(reader).messages.empty());
    EXPECT_TRUE(reader.verify().ok());
}

INSTANTIATE_TEST_SUITE_P(Compressions, RoundTrip,
                         ::testing::Values(Compression::None, Compression::Lz4, Compression::Zstd),
                         [](const auto& info) {
                             const auto name = compression_name(info.param);
                             // The uncompressed case may have an empty name, which gtest does not
                             // accept as a test name suffix.
                             return name.empty() ? std::string("none") : std::string(name);
                         });

TEST(Compression, ShrinksCompressibleChunks)
{
    ScratchDir dir;
    const auto sent = sample_messages(60, 7);
    ASSERT_TRUE(write_sample(dir.file("n.mcap"), Compression::None, sent).ok());
    ASSERT_TRUE(write_sample(dir.file("l.mcap"), Compression::Lz4, sent).ok());
    ASSERT_TRUE(write_sample(dir.file("z.mcap"), Compression::Zstd, sent).ok());
    // The uncompressed file serves as the measure: it holds over 800,000 bytes of messages, so the
    // limit for the others is above 400,000.
    const size_t none = read_bytes(dir.file("n.mcap")).size();
    EXPECT_LT(read_bytes(dir.file("l.mcap")).size(), none / 2);
    EXPECT_LT(read_bytes(dir.file("z.mcap")).size(), none / 2);
}

TEST(Compression, ReadsChunksOfSeveralFramesAndRefusesWrongSizes)
{
    std::vector<uint8_t> data(300'000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i / 100) ^ (i % 7));
    const size_t half = data.size() / 2;
    auto zstd = [](const uint8_t* p, size_t n) {
        std::vector<uint8_t> out(ZSTD_compressBound(n));
        // The buffer starts at the worst-case size and shrinks to what the compressor really
        // wrote, so no padding follows the frame.
        out.resize(ZSTD_compress(out.data(), out.size(), p, n, 1));
        return out;
    };
    auto lz4 = [](const uint8_t* p, size_t n) {
        std::vector<uint8_t> out(LZ4F_compressFrameBound(n, nullptr));
        out.resize(LZ4F_compressFrame(out.data(), out.size(), p, n, nullptr));
        return out;
    };
    // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
    // types and could not share one pair type otherwise.
    for (const auto& [name, frame] : {std::pair<std::string, decltype(+zstd)>{"zstd", +zstd}, {"lz4", +lz4}}) {
        SCOPED_TRACE(name);
        // Two frames one after the other, as other writers may make them.
        std::vector<uint8_t> chunk = frame(data.data(), half);
        const auto second = frame(data.data() + half, data.size() - half);
        chunk.insert(chunk.end(), second.begin(), second.end());
        std::vector<uint8_t> out;
        std::string error;
        ASSERT_TRUE(decompress(name, chunk.data(), chunk.size(), data.size(), out, error)) << error;
        EXPECT_EQ(out, data);
        // The claimed size must match exactly: 300,000 bytes are there, and both 299,999 and
        // 300,001 are refused. Dropping the last ten bytes leaves the second frame incomplete
        // although the claim is right.
        EXPECT_FALSE(decompress(name, chunk.data(), chunk.size(), data.size() - 1, out, error)) << "claims too little";
        EXPECT_FALSE(decompress(name, chunk.data(), chunk.size(), data.size() + 1, out, error)) << "claims too much";
        EXPECT_FALSE(decompress(name, chunk.data(), chunk.size() - 10, data.size(), out, error)) << "cut short";
    }
}

TEST(Writer, RefusesWhatItCannotWrite)
{
    ScratchDir dir;
    Writer w;
    // The same Writer is opened properly further down, so a failed open must leave it usable.
    EXPECT_FALSE(w.open(dir.file("no/such/folder/x.mcap")).ok());
    uint16_t id = 0;
    EXPECT_FALSE(w.add_schema("a", "ros2msg", "", &id).ok()) << "not open";
    ASSERT_TRUE(w.open(dir.file("x.mcap")).ok());
    EXPECT_FALSE(w.open(dir.file("y.mcap")).ok()) << "already open";
    EXPECT_FALSE(w.add_channel(3, "/t", "cdr", {}, &id).ok()) << "unknown schema";
    const uint8_t byte = 0;
    EXPECT_FALSE(w.write_message(0, 0, 0, 0, &byte, 1).ok()) << "unknown channel";
    // The refusals above must not spoil the open file: closing it still succeeds.
    EXPECT_TRUE(w.close().ok());
    EXPECT_FALSE(w.close().ok()) << "closed twice";
}

TEST(Reader, RefusesFilesThatAreNotMcap)
{
    ScratchDir dir;
    Reader missing;
    EXPECT_FALSE(missing.open(dir.file("absent.mcap")).ok());
    const uint8_t junk[] = "this is not a recording at all";
    // sizeof counts the terminating zero too, so the file has 31 bytes. The message is checked
    // below to tell a refusal of the content from a failure to open.
    write_bytes(dir.file("junk"), junk, sizeof junk);
    Reader reader;
    const Status st = reader.open(dir.file("junk"));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find("not an MCAP file"), std::string::npos) << st.message();
}

}  // namespace
}  // namespace lirex::mcap::test
