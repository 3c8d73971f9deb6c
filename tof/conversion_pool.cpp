#include "tof/conversion_pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace krel::toflib {
namespace {

// Three workers and the caller bring the costliest conversion (a table
// lookup per pixel) well under twice a copy of its output; more would
// only take processors from the application.
constexpr uint32_t kMaxWorkers = 3;
// Parts per thread: enough that a thread the scheduler holds back leaves
// little for the others to wait on, few enough that each part stays many
// rows long.
constexpr uint32_t kPartsPerThread = 4;
// How long a worker keeps looking for the next job before it sleeps: the
// views of one frame are converted back to back, and a sleeping worker
// takes longer to wake than the small conversions last. Every worker
// spends it after the last view of every frame, so at a stream's pace it
// is pure cost: long enough for a caller going straight to its next view,
// no longer.
constexpr auto kSpin = std::chrono::microseconds(15);

// SplitChooser: how many runs a way's mean covers (when a way reaches
// twice as many, its sum and count are halved, so old runs fade out while
// a rare stall, a worker held off its processor, still weighs as often as
// it comes), the runs each way gets before the two are compared, how much
// cheaper splitting must be to be chosen, and the intervals between trials
// of the losing way. At the longest, a trial of a way twice as slow adds a
// thousandth to the mean.
constexpr uint32_t kMeanRuns = 64;
// The losing way's mean covers its last few trials only, so that it tells
// what the way costs now, not before the machine or the work changed.
constexpr uint32_t kTrialRuns = 2;
constexpr uint32_t kFirstRuns = 4;
constexpr double kSplitMargin = 0.95;
constexpr uint32_t kFirstTrialEvery = 16;
constexpr uint32_t kLongestTrialEvery = 1024;

uint32_t size_class_of(uint64_t bytes)
{
    uint32_t size_class = 0;
    while (bytes > 1) {
        bytes >>= 1;
        ++size_class;
    }
    return size_class;
}

}  // namespace

void SplitChooser::Mean::add(double value, uint32_t window)
{
    if (runs >= 2 * window) {
        sum *= static_cast<double>(window) / runs;
        runs = window;
    }
    sum += value;
    ++runs;
}

namespace {

inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

std::atomic<PoolUse> g_pool_use{PoolUse::Auto};

uint32_t affinity_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        const unsigned processors = std::thread::hardware_concurrency();
        return processors == 0 ? 1 : processors;
    }
    const int count = CPU_COUNT(&set);
    return count <= 0 ? 1 : static_cast<uint32_t>(count);
}

bool read_text(const std::string& path, std::string& text)
{
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::ostringstream all;
    all << file.rdbuf();
    text = all.str();
    return true;
}

bool read_number(const std::string& path, long long& value)
{
    std::ifstream file(path);
    return static_cast<bool>(file >> value);
}

// The quota of one group folder in whole processors, 0 when it sets none.
uint32_t group_quota(const std::string& folder, bool unified)
{
    if (unified) {
        std::string text;
        if (!read_text(folder + "/cpu.max", text)) {
            return 0;
        }
        std::istringstream fields(text);
        std::string quota;
        long long period = 0;
        if (!(fields >> quota >> period) || quota == "max") {
            return 0;
        }
        try {
            return quota_processors(std::stoll(quota), period);
        } catch (const std::exception&) {
            return 0;
        }
    }
    long long quota = 0;
    long long period = 0;
    if (!read_number(folder + "/cpu.cfs_quota_us", quota) || !read_number(folder + "/cpu.cfs_period_us", period)) {
        return 0;
    }
    return quota_processors(quota, period);
}

// The tightest quota of the group at `path` under `mount` and of its
// parents up to the mount. Inside a container the group's path may be the
// host's while the mount shows the container's own group at its root, so
// folders that do not exist are passed over.
uint32_t tightest_quota(const std::string& mount, std::string path, bool unified)
{
    uint32_t tightest = 0;
    for (;;) {
        const uint32_t quota = group_quota(mount + path, unified);
        if (quota != 0 && (tightest == 0 || quota < tightest)) {
            tightest = quota;
        }
        if (path.empty() || path == "/") {
            return tightest;
        }
        const size_t slash = path.find_last_of('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
}

uint32_t default_workers()
{
    const uint32_t processors = usable_processors();
    return processors <= 1 ? 0 : std::min<uint32_t>(kMaxWorkers, processors - 1);
}

}  // namespace

ConversionPool::ConversionPool(uint32_t workers)
{
    threads_.reserve(workers);
    for (uint32_t i = 0; i < workers; ++i) {
        try {
            threads_.emplace_back([this] { worker_loop(); });
        } catch (const std::system_error&) {
            break;  // fewer workers; with none, conversions run on their caller
        }
        pthread_setname_np(threads_.back().native_handle(), "lirex-convert");
    }
}

ConversionPool::~ConversionPool()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

ConversionPool& ConversionPool::shared()
{
    static ConversionPool pool(default_workers());
    return pool;
}

bool ConversionPool::run(uint32_t rows, Work work, const void* context)
{
    if (threads_.empty() || rows < 2) {
        return false;
    }
    const std::unique_lock<std::mutex> job(job_, std::try_to_lock);
    if (!job.owns_lock()) {
        return false;
    }
    const uint32_t parts = std::min<uint32_t>(rows, (workers() + 1) * kPartsPerThread);
    work_ = work;
    context_ = context;
    rows_ = rows;
    parts_done_.store(0, std::memory_order_relaxed);
    uint32_t generation = 0;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        generation = ++generation_;
        claim_.store(claim_word(generation, 0, parts), std::memory_order_release);
        wake = sleepers_ != 0;
    }
    if (wake) {
        wake_.notify_all();
    }
    take_parts(generation);
    if (parts_done_.load(std::memory_order_acquire) != parts) {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return parts_done_.load(std::memory_order_acquire) == parts; });
    }
    return true;
}

bool SplitChooser::choose(bool warm)
{
    const uint32_t state = warm ? 1 : 0;
    if (solo_.runs < kFirstRuns) {
        return false;
    }
    if (split_[state].runs < kFirstRuns) {
        return true;
    }
    const bool split_wins = split_[state].value() < solo_.value() * kSplitMargin;
    if (split_wins != split_won_[state] || trial_every_[state] == 0) {
        split_won_[state] = split_wins;
        trial_every_[state] = kFirstTrialEvery;
        since_trial_[state] = 0;
    }
    if (++since_trial_[state] >= trial_every_[state]) {
        since_trial_[state] = 0;
        trial_every_[state] = std::min(trial_every_[state] * 2, kLongestTrialEvery);
        return !split_wins;
    }
    return split_wins;
}

void SplitChooser::record(bool split, bool warm, double ns_per_byte)
{
    const uint32_t state = warm ? 1 : 0;
    Mean& mean = split ? split_[state] : solo_;
    // A trial of the losing way that beats the winner is followed up soon:
    // the way may have become the cheaper one.
    const bool trial = trial_every_[state] != 0 && split != split_won_[state];
    if (trial) {
        const double winner = split ? solo_.value() : split_[state].value();
        const bool would_win = split ? ns_per_byte < winner * kSplitMargin : ns_per_byte * kSplitMargin <= winner;
        if (would_win) {
            trial_every_[state] = kFirstTrialEvery / 2;
            since_trial_[state] = 0;
        }
    }
    mean.add(ns_per_byte, trial ? kTrialRuns : kMeanRuns);
}

SplitChooser& ChooserTable::find(ConversionWork work, uint32_t size_class)
{
    // Functions are aligned, so their addresses' low bits are alike: the
    // whole key is mixed before it picks the first slot.
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(work)) ^ (uint64_t{size_class} << 56);
    const size_t first = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) % kSlots;
    Entry* oldest = nullptr;
    for (size_t probe = 0; probe < kProbes; ++probe) {
        Entry& e = entries_[(first + probe) % kSlots];
        if (e.work == work && e.size_class == size_class) {
            e.used = ++clock_;
            return e.chooser;
        }
        if (oldest == nullptr || e.used < oldest->used) {
            oldest = &e;  // an unused slot (used 0) before any other
        }
    }
    *oldest = Entry{work, size_class, ++clock_, SplitChooser{}};
    return oldest->chooser;
}

void ConversionPool::run_measured(uint32_t rows, uint64_t output_bytes, Work work, const void* context)
{
    if (threads_.empty() || rows < 2 || output_bytes == 0) {
        work(context, 0, rows);
        return;
    }
    const uint32_t size_class = size_class_of(output_bytes);
    // A worker still polling takes a job without being woken.
    const bool warm = sleepers_.load(std::memory_order_relaxed) < workers();
    bool split = false;
    {
        const std::lock_guard<std::mutex> lock(choosers_mutex_);
        split = choosers_.find(work, size_class).choose(warm);
    }
    const auto start = std::chrono::steady_clock::now();
    if (split) {
        split = run(rows, work, context);
    }
    if (!split) {
        work(context, 0, rows);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // Found again, not kept from before the run: meanwhile other work may
    // have taken the slot (and then this run's cost starts a fresh choice).
    const std::lock_guard<std::mutex> lock(choosers_mutex_);
    choosers_.find(work, size_class).record(split, warm, ns / static_cast<double>(output_bytes));
}

void ConversionPool::take_parts(uint32_t generation)
{
    for (;;) {
        uint64_t claim = claim_.load(std::memory_order_acquire);
        uint32_t part = 0;
        uint32_t parts = 0;
        do {
            part = static_cast<uint32_t>(claim >> 16) & 0xFFFFu;
            parts = static_cast<uint32_t>(claim) & 0xFFFFu;
            if (static_cast<uint32_t>(claim >> 32) != generation || part >= parts) {
                return;  // a later job's, or nothing left to claim
            }
        } while (!claim_.compare_exchange_weak(claim, claim + (uint64_t{1} << 16), std::memory_order_acq_rel,
                                               std::memory_order_acquire));
        // Even parts: the first rows % parts parts one row longer.
        const uint32_t base = rows_ / parts;
        const uint32_t longer = rows_ % parts;
        const uint32_t first = part * base + std::min(part, longer);
        const uint32_t end = first + base + (part < longer ? 1 : 0);
        work_(context_, first, end);
        if (parts_done_.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) {
            const std::lock_guard<std::mutex> lock(mutex_);
            finished_.notify_one();
        }
    }
}

void ConversionPool::worker_loop()
{
    uint32_t seen = 0;
    for (;;) {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        uint32_t next = seen;
        for (uint32_t polls = 1; next == seen && !stopping_.load(std::memory_order_relaxed); ++polls) {
            next = static_cast<uint32_t>(claim_.load(std::memory_order_relaxed) >> 32);
            if (polls % 64 == 0 && std::chrono::steady_clock::now() >= until) {
                break;
            }
            spin_pause();
        }
        if (next == seen) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++sleepers_;
            wake_.wait(lock, [&] { return stopping_.load(std::memory_order_relaxed) || generation_ != seen; });
            --sleepers_;
            next = generation_;
        }
        if (stopping_.load(std::memory_order_relaxed)) {
            return;
        }
        seen = next;
        take_parts(seen);
    }
}

uint32_t quota_processors(long long quota, long long period)
{
    if (quota <= 0 || period <= 0) {
        return 0;
    }
    const long long whole = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<uint32_t>(std::min<long long>(whole, std::numeric_limits<uint32_t>::max()));
}

uint32_t usable_processors(const std::string& cgroup_mount, const std::string& self_cgroup)
{
    uint32_t processors = affinity_processors();
    std::ifstream groups(self_cgroup);
    std::string line;
    uint32_t quota = 0;
    // Lines of "id:controllers:path"; id 0 with no controllers is the
    // unified (v2) hierarchy, a v1 line names cpu among its controllers.
    while (std::getline(groups, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        uint32_t found = 0;
        if (controllers.empty()) {
            found = tightest_quota(cgroup_mount, path, true);
            if (found == 0) {
                found = tightest_quota(cgroup_mount + "/unified", path, true);
            }
        } else {
            std::istringstream names(controllers);
            std::string name;
            bool cpu = false;
            while (std::getline(names, name, ',')) {
                cpu = cpu || name == "cpu";
            }
            if (cpu) {
                found = tightest_quota(cgroup_mount + "/" + controllers, path, false);
                if (found == 0 && controllers != "cpu") {
                    found = tightest_quota(cgroup_mount + "/cpu", path, false);
                }
            }
        }
        if (found != 0 && (quota == 0 || found < quota)) {
            quota = found;
        }
    }
    if (quota != 0) {
        processors = std::min(processors, quota);
    }
    return std::max<uint32_t>(processors, 1);
}

void set_pool_use(PoolUse use) { g_pool_use.store(use, std::memory_order_relaxed); }

PoolUse pool_use() { return g_pool_use.load(std::memory_order_relaxed); }

}  // namespace krel::toflib
