// Cost of each frame conversion next to a memcpy of the same number of
// output bytes, for every data format's channel count, every interleave
// factor (with a pulse count that is a multiple of eight and one that is
// not) and the depth correction off, by table and by grid. Each conversion
// runs twice: on the calling thread alone (/one-thread) and split across
// the conversion pool (/pooled), the pool sized as the library sizes it
// from the processors the run may use (run it under taskset). The memcpy
// is timed in the same loop, iteration by iteration, on the same threads:
// alone for one-thread, split in parts by the same pool for pooled. Every
// benchmark reports best, median and mean per frame of both and their
// ratios; the run ends with the worst ratios against the goals and the
// pooled mean against the one-thread mean. That last comparison is made
// twice: within each pooled run, which also converts on one thread in
// turns with the pooled conversions (one_thread_mean_us), and between the
// runs of the two modes, which the machine's drift between them blurs.
//
// frames_bench --geometry-dump DIR writes the geometry tables of the
// 360 x 720 layout and prints the rebuild's best time, for
// bench/geometry_numpy.py to check and compare against.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tof/TofDepthCorrection.h"
#include "tof/TofGeometry.h"
#include "tof/conversion_pool.h"
#include "tof/correction_plan.h"
#include "tof/frame_conversions.h"
#include "tof/frame_kernels.h"

namespace {

using krel::toflib::CorrectionPlan;
using krel::toflib::FrameLayout;
using krel::toflib::TofDepthCorrection;
using krel::toflib::TofGeometry;
using Clock = std::chrono::steady_clock;

constexpr float kMetresPerUnit = 0.001f;

FrameLayout layout_of(uint16_t pulses, uint8_t interleave, uint8_t channels)
{
    FrameLayout l;
    l.n_pulses = pulses;
    l.n_lines = 720;
    l.n_interleave = interleave;
    l.n_pulses_effective = static_cast<uint16_t>(pulses * interleave);
    l.n_lines_effective = static_cast<uint16_t>(720 / interleave);
    l.n_channels = channels;
    l.n_pixels = uint32_t{pulses} * 720;
    l.n_samples = l.n_pixels * channels;
    return l;
}

std::vector<uint16_t> random_frame(const FrameLayout& l)
{
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> range(0, 1200);
    std::vector<uint16_t> raw(l.n_samples);
    for (auto& v : raw) {
        v = static_cast<uint16_t>(range(rng));
    }
    return raw;
}

enum class Correction { Off, Table, Grid };

const char* name_of(Correction c) { return c == Correction::Off ? "off" : c == Correction::Table ? "table" : "grid"; }

// Both methods, the grid with values in every cell.
TofDepthCorrection& correction_of(Correction c)
{
    static const auto objects = [] {
        std::map<Correction, std::unique_ptr<TofDepthCorrection>> made;
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> value(-30.0f, 30.0f), threshold(0.0f, 2.0f);
        std::vector<float> corrections(8 * TofDepthCorrection::kSliceCells), thresholds(corrections.size());
        for (size_t i = 0; i < corrections.size(); ++i) {
            corrections[i] = value(rng);
            thresholds[i] = threshold(rng);
        }
        for (Correction kind : {Correction::Table, Correction::Grid}) {
            auto dc = std::make_unique<TofDepthCorrection>();
            dc->configure_grid(corrections.data(), thresholds.data(), corrections.data(), thresholds.data(),
                               TofDepthCorrection::kSliceCells);
            dc->set_version(kind == Correction::Grid ? 0 : 1);
            made[kind] = std::move(dc);
        }
        return made;
    }();
    return *objects.at(c);
}

std::shared_ptr<const CorrectionPlan> plan_of(Correction c, const FrameLayout& l)
{
    if (c == Correction::Off) {
        return nullptr;
    }
    // The table method looks a value up for every pixel whatever the
    // calibration put in the table, so its cost needs no calibration blob.
    TofDepthCorrection& dc = correction_of(c);
    dc.select_set(1);
    return dc.plan(l.n_pulses, l.n_lines);
}

struct Stats {
    double best = 0;
    double median = 0;
    double mean = 0;
};

Stats stats_of(std::vector<double> ns)
{
    Stats st;
    if (ns.empty()) {
        return st;
    }
    std::sort(ns.begin(), ns.end());
    st.best = ns.front();
    st.median = ns.size() % 2 == 1 ? ns[ns.size() / 2] : (ns[ns.size() / 2 - 1] + ns[ns.size() / 2]) / 2;
    double sum = 0;
    for (const double v : ns) {
        sum += v;
    }
    st.mean = sum / static_cast<double>(ns.size());
    return st;
}

enum class Mode { OneThread, Pooled };

const char* suffix_of(Mode mode) { return mode == Mode::Pooled ? "/pooled" : "/one-thread"; }

struct Result {
    std::string kind;
    bool corrected = false;
    Stats convert;
    Stats copy;
    // Pooled runs only: the same conversion on one thread, timed in the
    // same run (Job's alternating blocks).
    Stats one_thread;
};

// Each benchmark's last run (the library runs a benchmark a few times to
// size its iterations; the last run is the one it reports), by mode and by
// name without the mode.
std::map<Mode, std::map<std::string, Result>>& results()
{
    static std::map<Mode, std::map<std::string, Result>> by_mode;
    return by_mode;
}

// A memcpy of `bytes` split into parts by the pool as a conversion of that
// many output bytes is (one part on one thread when the pool is not used).
class SplitCopy {
public:
    explicit SplitCopy(size_t bytes) : src_(bytes, 1), dst_(bytes, 0) {}
    void run()
    {
        constexpr size_t kRowBytes = 4096;
        const auto rows = static_cast<uint32_t>((src_.size() + kRowBytes - 1) / kRowBytes);
        krel::toflib::for_row_parts(rows, src_.size(), [&](uint32_t first, uint32_t end) {
            const size_t from = size_t{first} * kRowBytes;
            const size_t to = std::min(src_.size(), size_t{end} * kRowBytes);
            std::memcpy(dst_.data() + from, src_.data() + from, to - from);
        });
        benchmark::DoNotOptimize(dst_.data());
        benchmark::ClobberMemory();
    }

private:
    std::vector<unsigned char> src_, dst_;
};

double elapsed_ns(Clock::time_point since) { return std::chrono::duration<double, std::nano>(Clock::now() - since).count(); }

// One conversion as a benchmark runs it: its output bytes and the call.
struct Job {
    size_t output_bytes = 0;
    std::function<void()> convert;
};

// Each iteration times the conversion and then the memcpy of its output
// bytes on the same threads, so a busy moment of the machine weighs on
// both alike; both warm, as frames come one after another. A pooled run
// also converts on one thread, in blocks of iterations taking turns with
// the pooled ones, so that its comparison with one thread is made within
// one stretch of time: runs of the two modes apart differ by the drift of
// the machine's speed between them.
constexpr uint32_t kTurnIterations = 8;

void run_job(benchmark::State& state, Mode mode, const std::string& kind, const std::string& name, bool corrected,
             const Job& job)
{
    using krel::toflib::PoolUse;
    const PoolUse use = mode == Mode::Pooled ? PoolUse::Auto : PoolUse::Never;
    krel::toflib::set_pool_use(use);
    SplitCopy copy(job.output_bytes);
    job.convert();
    copy.run();
    std::vector<double> convert_ns, copy_ns, one_thread_ns;
    uint64_t iteration = 0;
    for (auto _ : state) {
        if (mode == Mode::Pooled && iteration++ / kTurnIterations % 2 == 1) {
            krel::toflib::set_pool_use(PoolUse::Never);
            const auto t0 = Clock::now();
            job.convert();
            benchmark::ClobberMemory();
            one_thread_ns.push_back(elapsed_ns(t0));
            // The memcpy as in the pooled turns, so that each conversion
            // finds the caches as the other mode's does.
            krel::toflib::set_pool_use(use);
            copy.run();
            continue;
        }
        auto t0 = Clock::now();
        job.convert();
        benchmark::ClobberMemory();
        convert_ns.push_back(elapsed_ns(t0));
        t0 = Clock::now();
        copy.run();
        copy_ns.push_back(elapsed_ns(t0));
    }
    krel::toflib::set_pool_use(PoolUse::Auto);
    const Result r{kind, corrected, stats_of(convert_ns), stats_of(copy_ns), stats_of(one_thread_ns)};
    state.counters["best_us"] = r.convert.best / 1000.0;
    state.counters["median_us"] = r.convert.median / 1000.0;
    state.counters["mean_us"] = r.convert.mean / 1000.0;
    state.counters["memcpy_best_us"] = r.copy.best / 1000.0;
    state.counters["memcpy_mean_us"] = r.copy.mean / 1000.0;
    state.counters["ratio_best"] = r.convert.best / r.copy.best;
    state.counters["ratio_median"] = r.convert.median / r.copy.median;
    state.counters["ratio_mean"] = r.convert.mean / r.copy.mean;
    if (!one_thread_ns.empty()) {
        state.counters["one_thread_mean_us"] = r.one_thread.mean / 1000.0;
        state.counters["pooled_to_one_thread"] = r.convert.mean / r.one_thread.mean;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.output_bytes));
    results()[mode][name] = r;
}

// Registers the conversion `make` builds in both modes.
void add(const std::string& kind, const std::string& name, bool corrected, std::function<Job()> make)
{
    for (const Mode mode : {Mode::OneThread, Mode::Pooled}) {
        benchmark::RegisterBenchmark((name + suffix_of(mode)).c_str(), [=](benchmark::State& state) {
            const Job job = make();
            run_job(state, mode, kind, name, corrected, job);
        })->Unit(benchmark::kMicrosecond);
    }
}

struct Shape {
    uint16_t pulses;
    uint8_t interleave;
};
// Every interleave factor at a pulse count that fills eight-pulse blocks
// and at one that leaves a tail.
constexpr Shape kShapes[] = {{360, 1}, {150, 1}, {360, 2}, {150, 2}, {120, 4}, {150, 4}};

void register_all()
{
    for (const uint8_t channels : {2, 4}) {
        const char* formats = channels == 2 ? "fmt0-4" : "fmt5";
        for (const Shape& shape : kShapes) {
            for (const bool interleave : {false, true}) {
                for (const Correction c : {Correction::Off, Correction::Table, Correction::Grid}) {
                    const std::string name = std::string("Planes/") + formats + "/" + std::to_string(shape.pulses) + "x" +
                                             std::to_string(shape.interleave) + (interleave ? "/interleaved" : "/raw-order") +
                                             "/correction-" + name_of(c);
                    add("planes", name, c != Correction::Off, [=] {
                        const FrameLayout l = layout_of(shape.pulses, shape.interleave, channels);
                        auto raw = std::make_shared<std::vector<uint16_t>>(random_frame(l));
                        auto plan = plan_of(c, l);
                        auto out = std::make_shared<std::vector<uint32_t>>(l.n_samples);
                        return Job{out->size() * 4, [=] {
                                       krel::toflib::convert_planes(l, interleave, true, plan.get(), raw->data(), out->data());
                                       benchmark::DoNotOptimize(out->data());
                                   }};
                    });
                }
            }
            const std::string tail = std::string(formats) + "/" + std::to_string(shape.pulses) + "x" + std::to_string(shape.interleave);
            add("raw", "Raw/" + tail, false, [=] {
                const FrameLayout l = layout_of(shape.pulses, shape.interleave, channels);
                auto raw = std::make_shared<std::vector<uint16_t>>(random_frame(l));
                auto out = std::make_shared<std::vector<uint32_t>>(l.n_samples);
                return Job{out->size() * 4, [=] {
                               krel::toflib::widen_raw(l, raw->data(), out->data());
                               benchmark::DoNotOptimize(out->data());
                           }};
            });
            add("images", "Images/" + tail, false, [=] {
                const FrameLayout l = layout_of(shape.pulses, shape.interleave, channels);
                auto raw = std::make_shared<std::vector<uint16_t>>(random_frame(l));
                const uint32_t pixels = uint32_t{l.n_lines_effective} * l.n_pulses_effective;
                auto first = std::make_shared<std::vector<uint16_t>>(pixels);
                auto second = std::make_shared<std::vector<uint16_t>>(pixels);
                return Job{size_t{pixels} * 4, [=] {
                               krel::toflib::split_pairs(l, raw->data(), first->data(), second->data());
                               benchmark::DoNotOptimize(first->data());
                               benchmark::DoNotOptimize(second->data());
                           }};
            });
        }
    }
    // Point records and metric points exist for the two-channel formats.
    for (const Shape& shape : kShapes) {
        for (const bool sw : {false, true}) {
            for (const Correction c : {Correction::Off, Correction::Table, Correction::Grid}) {
                for (const bool metric : {false, true}) {
                    const std::string name = std::string(metric ? "MetricPoints/" : "PointRecords/") +
                                             std::to_string(shape.pulses) + "x" + std::to_string(shape.interleave) +
                                             (sw ? "/sw-interleave" : "/module-order") + "/correction-" + name_of(c);
                    add(metric ? "metric points" : "point records", name, c != Correction::Off, [=] {
                        const FrameLayout l = layout_of(shape.pulses, shape.interleave, 2);
                        auto raw = std::make_shared<std::vector<uint16_t>>(random_frame(l));
                        auto plan = plan_of(c, l);
                        std::shared_ptr<TofGeometry> geometry = std::make_unique<TofGeometry>();
                        geometry->rebuild(l.n_pulses_effective, l.n_lines_effective);
                        geometry->select_reference(1);
                        auto out = std::make_shared<std::vector<float>>(4 * size_t{l.n_pixels});
                        return Job{out->size() * 4, [=] {
                                       if (metric) {
                                           krel::toflib::write_metric_points(l, sw, geometry->view(), plan.get(),
                                                                             kMetresPerUnit, raw->data(), out->data());
                                       } else {
                                           krel::toflib::write_points(l, sw, geometry->view(), plan.get(), raw->data(),
                                                                      out->data());
                                       }
                                       benchmark::DoNotOptimize(out->data());
                                   }};
                    });
                }
            }
        }
    }
    benchmark::RegisterBenchmark("GeometryRebuild/360x720", [](benchmark::State& state) {
        auto geometry = std::make_unique<TofGeometry>();
        double best = 1e300;
        for (auto _ : state) {
            const auto t0 = Clock::now();
            geometry->rebuild(360, 720);
            // The reference tables are computed at their first read.
            benchmark::DoNotOptimize(geometry->view());
            benchmark::ClobberMemory();
            best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        }
        state.counters["best_us"] = best / 1000.0;
    })->Unit(benchmark::kMicrosecond);
}

// The goals: on one thread a conversion within 1.5 memcpys of its output
// with the correction off and 2 with it on; pooled, within 1.5 memcpys on
// as many threads and never slower than one thread in mean.
constexpr double kPlainGoal = 1.5;
constexpr double kCorrectedGoal = 2.0;
constexpr double kPooledGoal = 1.5;

void report()
{
    std::printf("\nconversion pool: %u workers beside the caller (%u processors usable)\n",
                krel::toflib::ConversionPool::shared().workers(), krel::toflib::usable_processors());
    for (const Mode mode : {Mode::OneThread, Mode::Pooled}) {
        std::printf("\n%s, ratio to a memcpy of the output bytes on %s:\n", suffix_of(mode) + 1,
                    mode == Mode::Pooled ? "as many threads" : "one thread");
        std::printf("  %-14s %-10s %5s %8s %8s %8s %6s  %s\n", "kind", "correction", "runs", "best", "median", "mean",
                    "goal", "over goal (by mean)");
        std::map<std::pair<std::string, bool>, std::vector<const Result*>> groups;
        for (const auto& [name, r] : results()[mode]) {
            groups[{r.kind, r.corrected}].push_back(&r);
        }
        for (const auto& [key, list] : groups) {
            const double goal = mode == Mode::Pooled ? kPooledGoal : key.second ? kCorrectedGoal : kPlainGoal;
            double best = 0, median = 0, mean = 0;
            size_t over = 0;
            for (const Result* r : list) {
                best = std::max(best, r->convert.best / r->copy.best);
                median = std::max(median, r->convert.median / r->copy.median);
                const double m = r->convert.mean / r->copy.mean;
                mean = std::max(mean, m);
                over += m > goal ? 1 : 0;
            }
            std::printf("  %-14s %-10s %5zu %8.2f %8.2f %8.2f %6.1f  %zu\n", key.first.c_str(), key.second ? "on" : "off",
                        list.size(), best, median, mean, goal, over);
        }
    }
    // Pooled against one thread, conversion by conversion: within the
    // pooled run, and between the runs of the two modes.
    struct Comparison {
        double worst = 0;
        std::string worst_name;
        size_t slower = 0;
        size_t compared = 0;
        double log_sum = 0;
        void add(const std::string& name, double ratio)
        {
            ++compared;
            slower += ratio > 1.0 ? 1 : 0;
            log_sum += std::log(ratio);
            if (ratio > worst) {
                worst = ratio;
                worst_name = name;
            }
        }
        void print(const char* how) const
        {
            if (compared != 0) {
                std::printf("pooled mean / one-thread mean %s (goal: at most 1): worst %.2f (%s), %zu of %zu over 1, "
                            "geometric mean %.3f\n",
                            how, worst, worst_name.c_str(), slower, compared,
                            std::exp(log_sum / static_cast<double>(compared)));
            }
        }
    };
    Comparison within, between;
    for (const auto& [name, pooled] : results()[Mode::Pooled]) {
        if (pooled.one_thread.mean > 0) {
            within.add(name, pooled.convert.mean / pooled.one_thread.mean);
        }
        const auto one = results()[Mode::OneThread].find(name);
        if (one != results()[Mode::OneThread].end()) {
            between.add(name, pooled.convert.mean / one->second.convert.mean);
        }
    }
    std::printf("\n");
    within.print("in the same run");
    between.print("between the two runs");
}

// The tables the numpy script checks: pulse x, reference line y, and both
// reference tables, as float32 files, and the rebuild's best time.
int dump_geometry(const std::string& dir)
{
    auto geometry = std::make_unique<TofGeometry>();
    double best = 1e300;
    for (int run = 0; run < 200; ++run) {
        const auto t0 = Clock::now();
        geometry->rebuild(360, 720);
        benchmark::DoNotOptimize(geometry->view());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    auto write = [&](const char* name, auto&& value, uint32_t count) {
        std::vector<float> values(count);
        for (uint32_t i = 0; i < count; ++i) {
            values[i] = value(i);
        }
        std::ofstream file(dir + "/" + name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
        return static_cast<bool>(file);
    };
    const uint32_t pixels = 360 * 720;
    const bool ok = write("pulse_x.f32", [&](uint32_t i) { return geometry->pulse_x(i); }, 360) &&
                    write("reference_line_y.f32", [&](uint32_t i) { return geometry->reference_line_y(i); }, 720) &&
                    write("reference_first.f32", [&](uint32_t i) { return geometry->first_reference(i); }, pixels) &&
                    write("reference_second.f32", [&](uint32_t i) { return geometry->second_reference(i); }, pixels);
    if (!ok) {
        std::fprintf(stderr, "cannot write the tables into %s\n", dir.c_str());
        return 1;
    }
    std::printf("kernels %s\nrebuild_best_us %.2f\n", krel::toflib::frame_kernels().name, best / 1000.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--geometry-dump") {
        return dump_geometry(argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    std::printf("frame kernels: %s\n", krel::toflib::frame_kernels().name);
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report();
    return 0;
}
