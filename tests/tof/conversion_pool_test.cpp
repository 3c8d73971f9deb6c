#include "tof/conversion_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace krel::toflib {
namespace {

struct Coverage {
    std::vector<std::atomic<int>> runs;
    std::atomic<int> calls{0};
    explicit Coverage(uint32_t rows) : runs(rows) {}
};

void count_rows(const void* context, uint32_t first, uint32_t end)
{
    auto* coverage = static_cast<Coverage*>(const_cast<void*>(context));
    coverage->calls.fetch_add(1);
    for (uint32_t row = first; row < end; ++row) {
        coverage->runs[row].fetch_add(1);
    }
}

// Every row runs exactly once, in parts, whether there are fewer rows than
// parts, as many, or a count that leaves a remainder; one job after another
// on the same workers.
TEST(ConversionPool, RunsEveryRowOnceInParts)
{
    ConversionPool pool(3);
    ASSERT_EQ(pool.workers(), 3u);
    for (const uint32_t rows : {2u, 3u, 16u, 17u, 179u, 720u}) {
        for (int round = 0; round < 3; ++round) {
            Coverage coverage(rows);
            ASSERT_TRUE(pool.run(rows, count_rows, &coverage));
            for (uint32_t row = 0; row < rows; ++row) {
                ASSERT_EQ(coverage.runs[row].load(), 1) << rows << " rows, row " << row;
            }
            EXPECT_GT(coverage.calls.load(), 1) << rows << " rows run as one part";
        }
    }
}

// Without workers, or for a single row, nothing runs and the caller keeps
// the job.
TEST(ConversionPool, DeclinesWhatItCannotSplit)
{
    ConversionPool none(0);
    Coverage coverage(8);
    EXPECT_FALSE(none.run(8, count_rows, &coverage));
    ConversionPool pool(2);
    EXPECT_FALSE(pool.run(1, count_rows, &coverage));
    EXPECT_EQ(coverage.calls.load(), 0);
}

}  // namespace
}  // namespace krel::toflib
