#include "tof/conversion_pool.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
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

// A measured run covers every row once whichever way it goes: its first
// runs on the caller alone, then split, then as the timings say.
TEST(ConversionPool, MeasuredRunsCoverEveryRowOnce)
{
    ConversionPool pool(1);
    for (int round = 0; round < 24; ++round) {
        Coverage coverage(179);
        pool.run_measured(179, 1 << 20, count_rows, &coverage);
        for (uint32_t row = 0; row < 179; ++row) {
            ASSERT_EQ(coverage.runs[row].load(), 1) << "round " << round << ", row " << row;
        }
    }
}

// The chooser settles on the cheaper way in each state of the workers,
// splitting only when clearly cheaper, and keeps trying the other way,
// ever more rarely: a few dozen trials in ten thousand runs, never none.
TEST(SplitChooser, SettlesOnTheCheaperWayAndStillTriesTheOther)
{
    struct Case {
        const char* label;
        double solo, cold, warm;  // ns per byte of each way
        bool split_cold, split_warm;
    };
    const Case cases[] = {
        {"splitting cheaper", 1.0, 0.6, 0.5, true, true},
        {"splitting dearer", 1.0, 2.0, 1.5, false, false},
        {"only a warm worker pays", 1.0, 1.8, 0.6, false, true},
        {"a tie stays alone", 1.0, 0.98, 0.98, false, false},
    };
    constexpr int kRuns = 10000;
    for (const Case& c : cases) {
        for (const bool warm : {false, true}) {
            SplitChooser chooser;
            const double split_cost = warm ? c.warm : c.cold;
            const bool cheaper = warm ? c.split_warm : c.split_cold;
            int other = 0;
            for (int run = 0; run < kRuns; ++run) {
                const bool split = chooser.choose(warm);
                chooser.record(split, warm, split ? split_cost : c.solo);
                other += run >= 100 && split != cheaper ? 1 : 0;
            }
            EXPECT_GT(other, 0) << c.label << (warm ? ", warm" : ", cold") << ": the other way never tried again";
            EXPECT_LT(other, 40) << c.label << (warm ? ", warm" : ", cold");
        }
    }
}

// A way that turns dearer (the machine got busy) is left within a few
// trials; one that turns cheaper again is taken back.
TEST(SplitChooser, FollowsAChangeOfCost)
{
    SplitChooser chooser;
    double split_cost = 0.5;
    auto run = [&](int runs) {
        int splits = 0;
        for (int i = 0; i < runs; ++i) {
            const bool split = chooser.choose(false);
            chooser.record(split, false, split ? split_cost : 1.0);
            splits += split ? 1 : 0;
        }
        return splits;
    };
    EXPECT_GT(run(2000), 1900);
    split_cost = 3.0;
    run(200);
    EXPECT_LT(run(2000), 60);
    split_cost = 0.5;
    run(3000);
    EXPECT_GT(run(2000), 1900);
}

template <int N>
void work_of_kind(const void*, uint32_t, uint32_t)
{
}

// Kinds and sizes of work that alternate, as one frame's views do, keep
// their own choices: any four of them keep what was recorded into their
// choosers across every order of finds. Keys are eight kinds in every size
// class. A chooser with four runs alone recorded asks to try splitting
// next; a fresh one (its key's runs lost) would run alone.
TEST(ChooserTable, AnyFourKindsAndSizesKeepTheirOwnChoices)
{
    const ConversionWork kinds[] = {work_of_kind<0>, work_of_kind<1>, work_of_kind<2>, work_of_kind<3>,
                                    work_of_kind<4>, work_of_kind<5>, work_of_kind<6>, work_of_kind<7>};
    std::vector<std::pair<ConversionWork, uint32_t>> keys;
    for (const ConversionWork kind : kinds) {
        for (uint32_t size_class = 18; size_class < 26; ++size_class) {
            keys.emplace_back(kind, size_class);
        }
    }
    static_assert(ChooserTable::kProbes == 4);
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::vector<size_t> picked;
        while (picked.size() < ChooserTable::kProbes) {
            const size_t k = rng() % keys.size();
            if (std::find(picked.begin(), picked.end(), k) == picked.end()) {
                picked.push_back(k);
            }
        }
        ChooserTable table;
        for (const size_t k : picked) {
            SplitChooser& chooser = table.find(keys[k].first, keys[k].second);
            ASSERT_FALSE(chooser.choose(false));
            for (int run = 0; run < 4; ++run) {
                chooser.record(false, false, 1.0);
            }
        }
        for (int pass = 0; pass < 3; ++pass) {
            std::shuffle(picked.begin(), picked.end(), rng);
            for (const size_t k : picked) {
                ASSERT_TRUE(table.find(keys[k].first, keys[k].second).choose(false))
                    << "round " << round << ": the runs of key " << k << " were lost";
            }
        }
    }
}

TEST(ConversionPool, QuotaInWholeProcessorsRoundedUp)
{
    struct Case {
        long long quota, period;
        uint32_t processors;
    };
    const Case cases[] = {
        {-1, 100'000, 0}, {0, 100'000, 0}, {100'000, 0, 0}, {50'000, 100'000, 1},
        {100'000, 100'000, 1}, {150'000, 100'000, 2}, {400'000, 100'000, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quota_processors(c.quota, c.period), c.processors) << c.quota << "/" << c.period;
    }
}

// A control group tree of the test's own: the tightest quota of the group
// and its parents bounds the processors, in either hierarchy, and never
// raises them past the affinity mask.
class ProcessorsOfGroup : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lirex-cgroup-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    void write(const std::string& relative, const std::string& text)
    {
        const std::filesystem::path path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    uint32_t processors() { return usable_processors((root_ / "mount").string(), (root_ / "self").string()); }

    std::filesystem::path root_;
};

uint32_t affinity_count()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    return static_cast<uint32_t>(CPU_COUNT(&set));
}

TEST_F(ProcessorsOfGroup, UnifiedHierarchyTakesTheTightestAncestor)
{
    write("self", "0::/app/job\n");
    write("mount/app/job/cpu.max", "max 100000\n");
    write("mount/app/cpu.max", "100000 100000\n");
    write("mount/cpu.max", "800000 100000\n");
    EXPECT_EQ(processors(), 1u);
    write("mount/app/cpu.max", "max 100000\n");
    EXPECT_EQ(processors(), std::min(affinity_count(), 8u));
}

TEST_F(ProcessorsOfGroup, FirstHierarchyQuotaOfTheCpuController)
{
    write("self", "5:memory:/box\n2:cpu,cpuacct:/box\n");
    write("mount/memory/box/cpu.cfs_quota_us", "100000\n");  // not the cpu controller's
    write("mount/cpu,cpuacct/box/cpu.cfs_quota_us", "150000\n");
    write("mount/cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(processors(), std::min(affinity_count(), 2u));
    write("mount/cpu,cpuacct/box/cpu.cfs_quota_us", "-1\n");
    EXPECT_EQ(processors(), affinity_count());
}

// The mask is the calling thread's: one pinned to a single processor may
// keep one busy, so a pool sized there starts no worker.
TEST_F(ProcessorsOfGroup, AffinityMaskOfOneProcessor)
{
    write("self", "0::/\n");
    uint32_t pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        pinned = processors();
    }).join();
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(processors(), affinity_count());
}

}  // namespace
}  // namespace krel::toflib
