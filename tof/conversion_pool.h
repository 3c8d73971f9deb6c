#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace krel::toflib {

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
class ConversionPool {
public:
    // work(context, first_row, end_row) for one part of the rows.
    using Work = void (*)(const void* context, uint32_t first, uint32_t end);

    explicit ConversionPool(uint32_t workers);
    ~ConversionPool();
    ConversionPool(const ConversionPool&) = delete;
    ConversionPool& operator=(const ConversionPool&) = delete;

    // Runs work over rows 0..rows-1 in parts, the calling thread taking its
    // share, and returns once every part is done. False, with nothing run,
    // when there are no workers or another conversion holds them.
    bool run(uint32_t rows, Work work, const void* context);

    uint32_t workers() const { return static_cast<uint32_t>(threads_.size()); }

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

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    uint32_t generation_ = 0;  // under mutex_
    uint32_t sleepers_ = 0;    // workers waiting on wake_, under mutex_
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

// Runs body(first, end) over rows 0..rows-1: split across the shared pool
// when the conversion is large enough to gain from it, else in one call.
template <typename Body>
void for_row_parts(uint32_t rows, uint64_t output_bytes, const Body& body);

// For tests: Auto splits large conversions only, Never runs every
// conversion on the calling thread, Always splits every conversion of at
// least two rows.
enum class PoolUse : uint8_t { Auto, Never, Always };
void set_pool_use(PoolUse use);
PoolUse pool_use();

// Smallest output a conversion splits under Auto: below it, waking the
// workers costs about what they save.
inline constexpr uint64_t kPooledOutputBytes = 256 * 1024;

template <typename Body>
void for_row_parts(uint32_t rows, uint64_t output_bytes, const Body& body)
{
    const PoolUse use = pool_use();
    const bool split = rows >= 2 && (use == PoolUse::Always || (use == PoolUse::Auto && output_bytes >= kPooledOutputBytes));
    if (split) {
        const auto work = [](const void* context, uint32_t first, uint32_t end) {
            (*static_cast<const Body*>(context))(first, end);
        };
        if (ConversionPool::shared().run(rows, work, &body)) {
            return;
        }
    }
    body(0u, rows);
}

}  // namespace krel::toflib
