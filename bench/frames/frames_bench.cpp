// Cost of each frame conversion next to a memcpy of the same number of
// output bytes. Every benchmark reports its time per frame, the memcpy's
// time and their ratio as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tof/TofGeometry.h"
#include "tof/frame_conversions.h"

namespace {

using krel::toflib::FrameLayout;
using krel::toflib::TofGeometry;
using Clock = std::chrono::steady_clock;

FrameLayout layout_of(uint16_t pulses, uint8_t interleave)
{
    FrameLayout l;
    l.n_pulses = pulses;
    l.n_lines = 720;
    l.n_interleave = interleave;
    l.n_pulses_effective = static_cast<uint16_t>(pulses * interleave);
    l.n_lines_effective = static_cast<uint16_t>(720 / interleave);
    l.n_channels = 2;
    l.n_pixels = uint32_t{pulses} * 720;
    l.n_samples = l.n_pixels * 2;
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

// Best of several runs: the memcpy's steady cost for these bytes.
double memcpy_ns(size_t bytes)
{
    std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
    double best = 1e300;
    for (int run = 0; run < 50; ++run) {
        const auto t0 = Clock::now();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    return best;
}

template <typename Convert>
void run_conversion(benchmark::State& state, size_t output_bytes, Convert&& convert)
{
    double best = 1e300;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        convert();
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    const double copy = memcpy_ns(output_bytes);
    state.counters["best_us"] = best / 1000.0;
    state.counters["memcpy_us"] = copy / 1000.0;
    state.counters["ratio"] = best / copy;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output_bytes));
}

void planes(benchmark::State& state, uint16_t pulses, uint8_t interleave, bool sw, bool reverse)
{
    const FrameLayout l = layout_of(pulses, interleave);
    const auto raw = random_frame(l);
    std::vector<uint32_t> out(l.n_samples);
    run_conversion(state, out.size() * 4, [&] {
        if (sw) {
            krel::toflib::spread_planes_interleaved(l, reverse, raw.data(), out.data());
        } else {
            krel::toflib::spread_planes(l, raw.data(), out.data());
        }
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_Planes(benchmark::State& state) { planes(state, 360, 1, false, false); }
void BM_PlanesInterleavedReversed(benchmark::State& state) { planes(state, 360, 1, true, true); }
void BM_Planes4x120InterleavedReversed(benchmark::State& state) { planes(state, 120, 4, true, true); }

void BM_Raw(benchmark::State& state)
{
    const FrameLayout l = layout_of(360, 1);
    const auto raw = random_frame(l);
    std::vector<uint32_t> out(l.n_samples);
    run_conversion(state, out.size() * 4, [&] {
        krel::toflib::widen_raw(l, raw.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_Split(benchmark::State& state)
{
    const FrameLayout l = layout_of(360, 1);
    const auto raw = random_frame(l);
    std::vector<uint16_t> first(l.n_pixels), second(l.n_pixels);
    run_conversion(state, l.n_pixels * 4, [&] {
        krel::toflib::split_pairs(l, raw.data(), first.data(), second.data());
        benchmark::DoNotOptimize(first.data());
        benchmark::DoNotOptimize(second.data());
    });
}

void point_cloud(benchmark::State& state, uint16_t pulses, uint8_t interleave, bool sw)
{
    const FrameLayout l = layout_of(pulses, interleave);
    const auto raw = random_frame(l);
    auto geometry = std::make_unique<TofGeometry>();
    geometry->rebuild(l.n_pulses_effective, l.n_lines_effective);
    geometry->select_reference(1);
    std::vector<unsigned char> out(16 * size_t{l.n_pixels});
    run_conversion(state, out.size(), [&] {
        krel::toflib::write_points(l, sw, *geometry, nullptr, raw.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    });
}

void BM_PointCloud(benchmark::State& state) { point_cloud(state, 360, 1, false); }
void BM_PointCloud4x120Interleaved(benchmark::State& state) { point_cloud(state, 120, 4, true); }

void BM_GeometryRebuild(benchmark::State& state)
{
    auto geometry = std::make_unique<TofGeometry>();
    double best = 1e300;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        geometry->rebuild(360, 720);
        benchmark::ClobberMemory();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    state.counters["best_us"] = best / 1000.0;
}

BENCHMARK(BM_Planes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlanesInterleavedReversed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Planes4x120InterleavedReversed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Split)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointCloud)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PointCloud4x120Interleaved)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeometryRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
