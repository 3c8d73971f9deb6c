// Cost of each frame conversion next to a memcpy of the same number of
// output bytes, for every data format's channel count, every interleave
// factor (with a pulse count that is a multiple of eight and one that is
// not) and the depth correction off, by table and by grid. Every benchmark
// reports its best time per frame, the memcpy's best time for its output
// bytes and their ratio; the run ends with the worst ratio of each kind.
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
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tof/TofDepthCorrection.h"
#include "tof/TofGeometry.h"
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

// The ratio of each benchmark's last run (the library runs a benchmark a
// few times to size its iterations; the last run is the one it reports),
// by kind of conversion and benchmark name.
std::map<std::string, std::map<std::string, double>>& ratios()
{
    static std::map<std::string, std::map<std::string, double>> by_kind;
    return by_kind;
}

// Best of several runs: the memcpy's steady cost for these bytes, with
// source and destination warm, as the conversions below run warm.
double memcpy_ns(size_t bytes)
{
    std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
    double best = 1e300;
    for (int run = 0; run < 200; ++run) {
        const auto t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    return best;
}

// The conversion's best time over the benchmark's iterations, next to the
// memcpy's best time for its output bytes, measured before and after it
// (the better of the two), so a busy moment of the machine inflates
// neither alone.
template <typename Convert>
void run_conversion(benchmark::State& state, const std::string& kind, const std::string& name, size_t output_bytes,
                    Convert&& convert)
{
    double copy = memcpy_ns(output_bytes);
    double best = 1e300;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        convert();
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    copy = std::min(copy, memcpy_ns(output_bytes));
    state.counters["best_us"] = best / 1000.0;
    state.counters["memcpy_us"] = copy / 1000.0;
    state.counters["ratio"] = best / copy;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_bytes));
    ratios()[kind][name] = best / copy;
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
                    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
                        const FrameLayout l = layout_of(shape.pulses, shape.interleave, channels);
                        const auto raw = random_frame(l);
                        const auto plan = plan_of(c, l);
                        std::vector<uint32_t> out(l.n_samples);
                        run_conversion(state, "planes", name, out.size() * 4, [&] {
                            krel::toflib::convert_planes(l, interleave, true, plan.get(), raw.data(), out.data());
                            benchmark::DoNotOptimize(out.data());
                        });
                    })->Unit(benchmark::kMicrosecond);
                }
            }
            const std::string tail = std::string(formats) + "/" + std::to_string(shape.pulses) + "x" + std::to_string(shape.interleave);
            const std::string raw_name = "Raw/" + tail;
            benchmark::RegisterBenchmark(raw_name.c_str(), [=](benchmark::State& state) {
                const FrameLayout l = layout_of(shape.pulses, shape.interleave, channels);
                const auto raw = random_frame(l);
                std::vector<uint32_t> out(l.n_samples);
                run_conversion(state, "raw", raw_name, out.size() * 4, [&] {
                    krel::toflib::widen_raw(l, raw.data(), out.data());
                    benchmark::DoNotOptimize(out.data());
                });
            })->Unit(benchmark::kMicrosecond);
            const std::string images_name = "Images/" + tail;
            benchmark::RegisterBenchmark(images_name.c_str(), [=](benchmark::State& state) {
                const FrameLayout l = layout_of(shape.pulses, shape.interleave, channels);
                const auto raw = random_frame(l);
                const uint32_t pixels = uint32_t{l.n_lines_effective} * l.n_pulses_effective;
                std::vector<uint16_t> first(pixels), second(pixels);
                run_conversion(state, "images", images_name, size_t{pixels} * 4, [&] {
                    krel::toflib::split_pairs(l, raw.data(), first.data(), second.data());
                    benchmark::DoNotOptimize(first.data());
                    benchmark::DoNotOptimize(second.data());
                });
            })->Unit(benchmark::kMicrosecond);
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
                    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
                        const FrameLayout l = layout_of(shape.pulses, shape.interleave, 2);
                        const auto raw = random_frame(l);
                        const auto plan = plan_of(c, l);
                        auto geometry = std::make_unique<TofGeometry>();
                        geometry->rebuild(l.n_pulses_effective, l.n_lines_effective);
                        geometry->select_reference(1);
                        std::vector<float> out(4 * size_t{l.n_pixels});
                        run_conversion(state, metric ? "metric points" : "point records", name, out.size() * 4, [&] {
                            if (metric) {
                                krel::toflib::write_metric_points(l, sw, geometry->view(), plan.get(), kMetresPerUnit,
                                                                  raw.data(), out.data());
                            } else {
                                krel::toflib::write_points(l, sw, geometry->view(), plan.get(), raw.data(), out.data());
                            }
                            benchmark::DoNotOptimize(out.data());
                        });
                    })->Unit(benchmark::kMicrosecond);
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
            benchmark::ClobberMemory();
            best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
        }
        state.counters["best_us"] = best / 1000.0;
    })->Unit(benchmark::kMicrosecond);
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
    std::printf("\nworst ratio to a memcpy of the output bytes (goal: at most 2):\n");
    for (const auto& [kind, by_name] : ratios()) {
        double worst = 0;
        size_t over = 0;
        for (const auto& [name, ratio] : by_name) {
            worst = std::max(worst, ratio);
            over += ratio > 2.0 ? 1 : 0;
        }
        std::printf("  %-14s worst %.2f, %zu of %zu over 2\n", kind.c_str(), worst, over, by_name.size());
    }
    return 0;
}
