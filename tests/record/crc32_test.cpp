#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "record/mcap/crc32.h"

namespace lirex::mcap::test {
namespace {

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> out(size);
    for (uint8_t& b : out)
        b = static_cast<uint8_t>(random());
    return out;
}

// The carry-less-multiply CRC and the table one agree for every length
// around the folding steps (64-byte blocks, 16-byte tails, the bytes left
// to the table), at every alignment and from any running value; both give
// the standard check value.
TEST(Crc32, TheTwoImplementationsAgree)
{
    if (!crc32_clmul_available())
        GTEST_SKIP() << "this processor has no carry-less multiply";
    const std::vector<uint8_t> bytes = random_bytes(70'000, 5);
    EXPECT_EQ(crc32_table_update(0, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_clmul_update(0, "123456789", 9), 0xCBF43926u);
    std::vector<size_t> sizes = {0, 1, 15, 16, 17, 63, 64, 65, 79, 80, 127, 128, 129, 191, 255, 256, 4096, 65'537};
    for (const size_t size : sizes) {
        for (const size_t offset : {0, 1, 7, 13}) {
            for (const uint32_t start : {0u, 0xFFFFFFFFu, 0x1234ABCDu}) {
                ASSERT_EQ(crc32_clmul_update(start, bytes.data() + offset, size),
                          crc32_table_update(start, bytes.data() + offset, size))
                    << "size " << size << " offset " << offset << " start " << start;
            }
        }
    }
    // A single flipped bit anywhere changes both the same way.
    std::vector<uint8_t> flipped = bytes;
    for (size_t at : {size_t{0}, size_t{63}, size_t{64}, size_t{4095}, flipped.size() - 1}) {
        flipped[at] ^= 0x10;
        EXPECT_NE(crc32_clmul_update(0, flipped.data(), flipped.size()), crc32_table_update(0, bytes.data(), bytes.size()));
        EXPECT_EQ(crc32_clmul_update(0, flipped.data(), flipped.size()),
                  crc32_table_update(0, flipped.data(), flipped.size()));
        flipped[at] ^= 0x10;
    }
}

// The data section's CRC derived from the chunks' CRCs equals one computed
// over the bytes, wherever the split falls.
TEST(Crc32, CombiningGivesTheCrcOfTheWhole)
{
    const std::vector<uint8_t> bytes = random_bytes(300'001, 9);
    const uint32_t whole = crc32_update(0, bytes.data(), bytes.size());
    for (const size_t split : {size_t{0}, size_t{1}, size_t{64}, size_t{4097}, size_t{150'000}, bytes.size()}) {
        const uint32_t a = crc32_update(0, bytes.data(), split);
        const uint32_t b = crc32_update(0, bytes.data() + split, bytes.size() - split);
        EXPECT_EQ(crc32_combine(a, b, bytes.size() - split), whole) << "split at " << split;
    }
    Crc32 running;
    running.update(bytes.data(), 1000);
    running.append(crc32_update(0, bytes.data() + 1000, bytes.size() - 1000), bytes.size() - 1000);
    EXPECT_EQ(running.value(), whole);
}

}  // namespace
}  // namespace lirex::mcap::test
