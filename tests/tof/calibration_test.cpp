/*
 * Builds calibration blobs in memory and checks which values ToFCalData exposes from them.
 * make_blob lays out a 24-byte header, 20-byte descriptors and a float area, and the tests then
 * shorten, extend or overwrite the bytes to reach one limit at a time. A blob with nothing usable
 * must give an empty view in silence, while a rejected header must also print one exact line, so
 * stdout is captured around those constructions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tof/ToFCalData.h"

namespace krel::toflib {
namespace {

// One descriptor as the tests state it: length counts bytes, so 400 stands for 100 floats.
struct Section {
    uint32_t kind;
    uint32_t length;
};

// Overwrites four bytes in little-endian order whatever the host's order; the blob must already
// reach offset + 4, as nothing here grows it.
void put_u32(std::vector<uint8_t>& blob, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        blob[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Header, descriptors, then a data area whose float i is 0.5 * i + 1.
std::vector<uint8_t> make_blob(const std::vector<Section>& sections, uint32_t data_floats,
                               uint32_t signature = ToFCalData::kSignature, uint8_t version = 2)
{
    const size_t data_begin = 24 + 20 * sections.size();
    // The 0xEE filler stays in the header and descriptor bytes that are not set below, so a parser
    // that reads a field too wide gets a visibly wrong number instead of a harmless zero.
    std::vector<uint8_t> blob(data_begin + 4 * size_t{data_floats}, 0xEE);
    put_u32(blob, 0, signature);
    // Only one byte is written and the next three stay 0xEE; the expected text "version = 3"
    // therefore also proves that the version is read as a single byte.
    blob[4] = version;
    put_u32(blob, 8, static_cast<uint32_t>(sections.size()));
    for (size_t i = 0; i < sections.size(); ++i) {
        put_u32(blob, 24 + 20 * i, sections[i].kind);
        put_u32(blob, 28 + 20 * i, sections[i].length);
    }
    for (uint32_t i = 0; i < data_floats; ++i) {
        // Halves of this size are exact in a float, which lets the tests compare with EXPECT_EQ
        // and no tolerance.
        const float v = 0.5f * static_cast<float>(i) + 1.0f;
        std::memcpy(blob.data() + data_begin + 4 * i, &v, 4);
    }
    return blob;
}

TEST(ToFCalData, LastKindFiveSectionGivesValuesFromStartOfDataArea)
{
    const auto one = make_blob({{5, 400}}, 100);
    const ToFCalData single(one.data(), one.size());
    ASSERT_EQ(single.count(), 100u);
    EXPECT_EQ(single.values_offset(), 44u);
    EXPECT_EQ(single.value(0), 1.0f);
    EXPECT_EQ(single.value(99), 50.5f);  // bytes 440..443, the last of the section

    // Three sections: the values still start right after the table.
    const auto three = make_blob({{1, 64}, {7, 32}, {5, 40}}, 200);
    // The table ends at 24 + 3 * 20 = 84. Had the 64 and 32 bytes of the earlier sections been
    // skipped as well, value(0) would be float 24, which is 13.0.
    const ToFCalData multi(three.data(), three.size());
    EXPECT_EQ(multi.count(), 10u);
    EXPECT_EQ(multi.values_offset(), 84u);
    EXPECT_EQ(multi.value(0), 1.0f);
}

TEST(ToFCalData, BlobsWithoutUsableValuesGiveAnEmptyView)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> blob;
    };
    std::vector<Case> cases = {
        {"kind 5 not last", make_blob({{5, 400}, {3, 4}}, 100)},
        {"no sections", make_blob({}, 100)},
        {"descriptor table past the bytes read", make_blob({{1, 4}, {5, 400}}, 0)},
        {"length below one value", make_blob({{5, 3}}, 4)},
    };
    // The table claims two descriptors but only one fits in the bytes read.
    cases[2].blob.resize(24 + 20 + 8);
    for (const auto& c : cases) {
        // These headers are valid, so an unusable table is an empty result and not an error:
        // nothing may be printed.
        testing::internal::CaptureStdout();
        const ToFCalData cal(c.blob.data(), c.blob.size());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(cal.count(), 0u) << c.name;
        float out[4] = {};
        EXPECT_EQ(cal.copy_values(out, 4), 0u) << c.name;
    }
}

TEST(ToFCalData, ValuesAreCutToTheBytesReadAndToTheTable)
{
    // 400 bytes declared, 10 values read, plus two stray bytes.
    auto short_blob = make_blob({{5, 400}}, 10);
    // The data area now holds 42 bytes, and only whole floats count: 42 / 4 gives 10.
    short_blob.push_back(0);
    short_blob.push_back(0);
    EXPECT_EQ(ToFCalData(short_blob.data(), short_blob.size()).count(), 10u);

    // More values than the one-dimensional table holds.
    const auto big = make_blob({{5, 4 * 5000}}, 5000);
    const ToFCalData cal(big.data(), big.size());
    EXPECT_EQ(cal.count(), 4096u);
    // Stored values start at 1.0, so a remaining -1 proves that copy_values stopped at 4096
    // although 5000 were requested.
    std::vector<float> out(5000, -1.0f);
    EXPECT_EQ(cal.copy_values(out.data(), 5000), 4096u);
    EXPECT_EQ(out[4095], 0.5f * 4095 + 1.0f);
    EXPECT_EQ(out[4096], -1.0f);

    // A section count that would wrap a 32-bit offset stays inside.
    auto huge = make_blob({{5, 40}}, 10);
    // In 32 bits, 24 + 20 * 0xFFFFFFFF wraps to 4, a table end that would seem to fit this blob.
    put_u32(huge, 8, 0xFFFFFFFFu);
    EXPECT_EQ(ToFCalData(huge.data(), huge.size()).count(), 0u);
}

TEST(ToFCalData, RejectedHeaderPrintsItsLineAndGivesNoValues)
{
    struct Case {
        uint32_t signature;
        uint8_t version;
        const char* line;
    };
    // Each case breaks one field only: version 3 is one above the accepted range, and version 0 is
    // accepted, so there the signature alone causes the rejection.
    const Case cases[] = {
        {ToFCalData::kSignature, 3,
         "ToFCalData::validate_header : <ERROR>: header->signature = fed1d708, header->version = 3\n"},
        {0x12345678, 0,
         "ToFCalData::validate_header : <ERROR>: header->signature = 12345678, header->version = 0\n"},
    };
    for (const auto& c : cases) {
        const auto blob = make_blob({{5, 400}}, 100, c.signature, c.version);
        testing::internal::CaptureStdout();
        const ToFCalData cal(blob.data(), blob.size());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(cal.count(), 0u);
    }
    // Versions 0 to 2 pass silently.
    for (uint8_t version = 0; version <= 2; ++version) {
        const auto blob = make_blob({{5, 8}}, 2, ToFCalData::kSignature, version);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(ToFCalData::validate_header(blob.data(), blob.size()));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // A blob shorter than a header is read as zero-padded and rejected.
    const uint8_t stub[3] = {0x08, 0xD7, 0xD1};
    // The three bytes padded with zeros read as 0x00D1D708, printed without leading zeros; the
    // missing version reads as 0, which would pass by itself.
    testing::internal::CaptureStdout();
    EXPECT_EQ(ToFCalData(stub, sizeof stub).count(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ToFCalData::validate_header : <ERROR>: header->signature = d1d708, header->version = 0\n");
}

}  // namespace
}  // namespace krel::toflib
