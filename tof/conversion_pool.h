#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krel::toflib {

// Chooses between splitting a job and running it on its caller alone from
// what each way cost lately: the mean of nanoseconds per output byte of
// its latest runs alone, and split in each state of the workers (all asleep, or one still
// looking for a job: warm). Each way gets a few runs first; then the
// cheaper one is chosen, splitting only when clearly cheaper (a tie goes
// to the caller alone, which leaves the other processors to the
// application), and the other is tried again now and then, at intervals
// that double while it keeps losing, so that a change of the machine's
// load is followed at little cost.
class SplitChooser {
public:
    // True to split.
    bool choose(bool warm);
    void record(bool split, bool warm, double ns_per_byte);

private:
    // The mean of a way's latest runs.
    struct Mean {
        double sum = 0;
        uint32_t runs = 0;
        // Once it holds twice `window` runs, the older ones are scaled
        // down to weigh as `window` runs.
        void add(double value, uint32_t window);
        double value() const { return runs == 0 ? 0 : sum / runs; }
    };
    Mean solo_;
    Mean split_[2];  // [warm]
    // By state as split_: runs since the losing way was last tried, the
    // present interval between trials, the winner when last compared.
    uint32_t since_trial_[2] = {0, 0};
    uint32_t trial_every_[2] = {0, 0};
    bool split_won_[2] = {false, false};
};

// work(context, first_row, end_row) for one part of a conversion's rows.
using ConversionWork = void (*)(const void* context, uint32_t first, uint32_t end);

// The split choices for the kinds of work (their function) and sizes (the
// power of two their output bytes fall under) a pool has met. A key may sit
// in any of a few slots from its hash, and one not found there takes the
// least recently used of them, its choice started afresh: kinds that
// alternate, as the views of one frame do, keep their own choices instead of
// wiping out each other's. Any kProbes keys are kept.
class ChooserTable {
public:
    static constexpr size_t kSlots = 64;
    static constexpr size_t kProbes = 4;

    SplitChooser& find(ConversionWork work, uint32_t size_class);

private:
    struct Entry {
        ConversionWork work = nullptr;
        uint32_t size_class = 0;
        uint64_t used = 0;  // the table's clock at the latest find
        SplitChooser chooser;
    };
    Entry entries_[kSlots];
    uint64_t clock_ = 0;
};

// A few worker threads that a large frame conversion splits its output rows
// across. Rows are independent (each reads only its own raw lines and
// writes only its own output bytes), so a split gives the bytes a single
// thread gives.
//
// One conversion uses the workers at a time; a conversion that finds them
// busy (another application thread converting a frame meanwhile) does all
// of its rows itself, so frames stay convertible from any number of
// threads. Parts are claimed one at a time, so the calling thread takes
// every part that no worker has reached yet: a worker the scheduler keeps
// waiting delays nothing it has not claimed. No allocation per conversion.
//
// The workers are started once, at the first large conversion, as many as
// the processors the process may keep busy less the caller's own (at most
// three, none on one processor), and joined when the library is unloaded
// (the shared pool is a static object); a
// worker only ever looks for a job (briefly polling after each one, then
// asleep), or runs one part, so the stop is bounded by one part's time.
//
// Whether a conversion is split at all is measured (run_measured): where
// handing parts over costs more than they save (few processors, a busy
// machine, workers to wake after an idle gap), the caller converts alone.
class ConversionPool {
public:
    using Work = ConversionWork;

    explicit ConversionPool(uint32_t workers);
    ~ConversionPool();
    ConversionPool(const ConversionPool&) = delete;
    ConversionPool& operator=(const ConversionPool&) = delete;

    // Runs work over rows 0..rows-1 in parts, the calling thread taking its
    // share, and returns once every part is done. False, with nothing run,
    // when there are no workers or another conversion holds them.
    bool run(uint32_t rows, Work work, const void* context);

    uint32_t workers() const { return static_cast<uint32_t>(threads_.size()); }

    // Runs work over rows 0..rows-1 split as run() splits it, or all on the
    // calling thread, whichever this pool has measured to take less time
    // for work of this kind and about this size (output_bytes) in the
    // pool's present state (a worker still looking for a job, or all of
    // them asleep), each way timed as it runs (SplitChooser).
    void run_measured(uint32_t rows, uint64_t output_bytes, Work work, const void* context);

    // The pool of the library.
    static ConversionPool& shared();

private:
    // The claim word: generation (32 bits), next part (16), parts (16).
    static uint64_t claim_word(uint32_t generation, uint32_t next, uint32_t parts)
    {
        return uint64_t{generation} << 32 | uint64_t{next} << 16 | parts;
    }
    void worker_loop();
    // Runs parts of the job of `generation` until none is left unclaimed.
    void take_parts(uint32_t generation);

    std::mutex job_;  // held by the one conversion using the workers

    std::mutex choosers_mutex_;
    ChooserTable choosers_;  // under choosers_mutex_

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    uint32_t generation_ = 0;  // under mutex_
    std::atomic<uint32_t> sleepers_{0};  // workers waiting on wake_, changed under mutex_
    std::atomic<bool> stopping_{false};  // set under mutex_

    // The job, written by its caller before the claim word publishes it
    // and read by a worker only after it claimed a part of it.
    Work work_ = nullptr;
    const void* context_ = nullptr;
    uint32_t rows_ = 0;
    std::atomic<uint64_t> claim_{0};
    std::atomic<uint32_t> parts_done_{0};

    std::vector<std::thread> threads_;
};

// The processors the calling thread may keep busy: those of its affinity
// mask, fewer where the CPU quota of the process's control group (cgroup v2
// cpu.max, v1 cpu.cfs_quota_us per cpu.cfs_period_us, the tightest of the
// group and its parents) allows less. At least 1. The roots are parameters
// so a test can lay out a control group of its own.
uint32_t usable_processors(const std::string& cgroup_mount = "/sys/fs/cgroup",
                           const std::string& self_cgroup = "/proc/self/cgroup");
// A quota of `quota` microseconds per `period` as whole processors, rounded
// up; 0 for no limit (a negative or zero quota or period).
uint32_t quota_processors(long long quota, long long period);

// Runs body(first, end) over rows 0..rows-1: in one call when the
// conversion is small, else split across the shared pool or in one call,
// whichever the pool measured to be faster for it (run_measured).
template <typename Body>
void for_row_parts(uint32_t rows, uint64_t output_bytes, const Body& body);

// For tests: Auto lets the pool choose for large conversions, Never runs
// every conversion on the calling thread, Always splits every conversion
// of at least two rows.
enum class PoolUse : uint8_t { Auto, Never, Always };
void set_pool_use(PoolUse use);
PoolUse pool_use();

// Smallest output a conversion may split under Auto: below it, handing
// parts over costs about what they save on any machine.
inline constexpr uint64_t kPooledOutputBytes = 256 * 1024;

template <typename Body>
void for_row_parts(uint32_t rows, uint64_t output_bytes, const Body& body)
{
    const PoolUse use = pool_use();
    const auto work = [](const void* context, uint32_t first, uint32_t end) {
        (*static_cast<const Body*>(context))(first, end);
    };
    if (rows >= 2 && use == PoolUse::Always && ConversionPool::shared().run(rows, work, &body)) {
        return;
    }
    if (rows >= 2 && use == PoolUse::Auto && output_bytes >= kPooledOutputBytes) {
        ConversionPool::shared().run_measured(rows, output_bytes, work, &body);
        return;
    }
    body(0u, rows);
}

}  // namespace krel::toflib
