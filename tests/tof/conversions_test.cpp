#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tof/TofDepthCorrection.h"
#include "tof/TofGeometry.h"
#include "tof/frame_conversions.h"

namespace krel::toflib {
namespace {

FrameLayout make_layout(uint16_t pulses, uint16_t lines, uint8_t interleave, uint8_t channels)
{
    FrameLayout l;
    l.n_pulses = pulses;
    l.n_lines = lines;
    l.n_interleave = interleave;
    l.n_pulses_effective = static_cast<uint16_t>(pulses * interleave);
    l.n_lines_effective = static_cast<uint16_t>(lines / interleave);
    l.n_channels = channels;
    l.n_pixels = uint32_t{pulses} * lines;
    l.n_samples = l.n_pixels * channels;
    return l;
}

// Each sample encodes where it came from: line, pulse, channel.
std::vector<uint16_t> tagged_frame(const FrameLayout& l)
{
    std::vector<uint16_t> raw(l.n_samples);
    for (uint32_t line = 0; line < l.n_lines; ++line) {
        for (uint32_t p = 0; p < l.n_pulses; ++p) {
            for (uint32_t c = 0; c < l.n_channels; ++c) {
                raw[(line * l.n_pulses + p) * l.n_channels + c] = static_cast<uint16_t>(line * 1000 + p * 4 + c);
            }
        }
    }
    return raw;
}

std::vector<uint16_t> random_frame(const FrameLayout& l, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 65535);
    std::vector<uint16_t> raw(l.n_samples);
    for (auto& v : raw) {
        v = static_cast<uint16_t>(any(rng));
    }
    return raw;
}

uint32_t tag(uint32_t line, uint32_t pulse, uint32_t channel) { return line * 1000 + pulse * 4 + channel; }

TEST(FrameDecoding, PlanesKeepRawOrderPerChannel)
{
    const FrameLayout l = make_layout(3, 2, 1, 4);  // data format 5: 4 values per pixel
    const auto raw = tagged_frame(l);
    std::vector<uint32_t> out(l.n_samples);
    spread_planes(l, raw.data(), out.data());
    for (uint32_t c = 0; c < 4; ++c) {
        EXPECT_EQ(out[c * 6 + 0], tag(0, 0, c));
        EXPECT_EQ(out[c * 6 + 4], tag(1, 1, c));
    }
    // Zero extension, never sign extension.
    const uint16_t high[4] = {0xFFFF, 0x8000, 1, 2};
    const FrameLayout one = make_layout(1, 1, 1, 4);
    uint32_t planes[4];
    spread_planes(one, high, planes);
    EXPECT_EQ(planes[0], 0xFFFFu);
    EXPECT_EQ(planes[1], 0x8000u);
}

TEST(FrameDecoding, SoftwareInterleaveFoldsRawLinesIntoOutputColumns)
{
    struct Case {
        uint8_t a;
        uint16_t pulses;
        bool reverse;
        uint32_t line, pulse, out_row, out_column;
    };
    const Case cases[] = {
        {2, 3, false, 0, 1, 0, 2}, {2, 3, false, 1, 0, 0, 1}, {2, 3, false, 1, 2, 0, 5},
        {2, 3, true, 1, 0, 0, 5},  {2, 3, true, 1, 2, 0, 1},  {2, 3, true, 0, 2, 0, 4},
        {4, 120, true, 1, 0, 0, 477}, {4, 120, true, 2, 0, 0, 2}, {4, 120, true, 4, 0, 1, 0},
        {4, 120, true, 3, 119, 0, 3}, {1, 5, true, 3, 1, 3, 3},
    };
    for (const auto& c : cases) {
        const FrameLayout l = make_layout(c.pulses, 8, c.a, 2);
        const auto raw = tagged_frame(l);
        std::vector<uint32_t> out(l.n_samples, 0xDEAD);
        spread_planes_interleaved(l, c.reverse, raw.data(), out.data());
        const uint32_t index = c.out_row * l.n_pulses_effective + c.out_column;
        EXPECT_EQ(interleaved_index(l, c.line, c.pulse, c.reverse), index);
        EXPECT_EQ(out[index], tag(c.line, c.pulse, 0)) << int(c.a) << " line " << c.line << " pulse " << c.pulse;
        EXPECT_EQ(out[l.n_pixels + index], tag(c.line, c.pulse, 1)) << "second plane, same index";
    }
}

TEST(FrameDecoding, RawAndSplitCopiesOfASmallFrame)
{
    const FrameLayout l = make_layout(2, 1, 1, 4);  // 2 pixels of 4 values: 16 bytes
    const uint16_t raw[8] = {1, 2, 3, 4, 5, 6, 0xFFFF, 8};
    uint32_t widened[8] = {};
    widen_raw(l, raw, widened);
    EXPECT_EQ(widened[6], 0xFFFFu);
    EXPECT_EQ(widened[7], 8u);

    // Pairs have a stride of 2 values whatever the channel count.
    uint16_t first[2] = {}, second[2] = {};
    split_pairs(l, raw, first, second);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(second[0], 2);
    EXPECT_EQ(first[1], 3);
    EXPECT_EQ(second[1], 4);
}

struct Point {
    int32_t x, y, z;
    uint32_t intensity;
};

std::vector<Point> points_of(const std::vector<unsigned char>& bytes)
{
    std::vector<Point> points(bytes.size() / 16);
    std::memcpy(points.data(), bytes.data(), bytes.size());
    return points;
}

TEST(FrameDecoding, PointCloudRecordsOfTheDefaultLayout)
{
    const FrameLayout l = make_layout(360, 720, 1, 2);
    auto geometry = std::make_unique<TofGeometry>();
    geometry->rebuild(360, 720);
    geometry->select_reference(1);
    std::vector<uint16_t> raw(l.n_samples, 0);
    raw[0] = 300;  // line 0, pulse 0: range 300, intensity 600
    raw[1] = 600;
    const uint32_t p180 = 5 * 360 + 180;
    raw[2 * p180] = static_cast<uint16_t>(geometry->reference(5, 180) + 0.5f);
    std::vector<unsigned char> bytes(16 * size_t{l.n_pixels});
    write_points(l, false, *geometry, nullptr, raw.data(), bytes.data());
    const auto points = points_of(bytes);
    EXPECT_EQ(points[0].x, 179);
    EXPECT_EQ(points[0].y, 180);
    EXPECT_EQ(points[0].z, 23);
    EXPECT_EQ(points[0].intensity, 1000u);
    EXPECT_EQ(points[p180].x, 0);
    EXPECT_EQ(points[p180].z, 0) << "range at the reference distance";
    EXPECT_EQ(points[1].z, 221) << "range 0";
    EXPECT_EQ(points.back().y, 370);
}

TEST(FrameDecoding, PointCloudPlacesInterleavedPixelsWithoutReversal)
{
    const FrameLayout l = make_layout(120, 720, 2, 2);
    auto geometry = std::make_unique<TofGeometry>();
    geometry->rebuild(240, 360);
    geometry->select_reference(1);
    std::vector<uint16_t> raw(l.n_samples, 0);
    raw[(1 * 120 + 0) * 2 + 1] = 1;  // raw line 1, pulse 0: intensity 1
    raw[(2 * 120 + 0) * 2 + 1] = 2;  // raw line 2, pulse 0: intensity 2
    std::vector<unsigned char> bytes(16 * size_t{l.n_pixels});

    write_points(l, true, *geometry, nullptr, raw.data(), bytes.data());
    auto points = points_of(bytes);
    EXPECT_EQ(points[1].intensity, 1u);
    EXPECT_EQ(points[240].intensity, 3u);

    // Without software interleaving the raw lines sit side by side.
    write_points(l, false, *geometry, nullptr, raw.data(), bytes.data());
    points = points_of(bytes);
    EXPECT_EQ(points[120].intensity, 1u);
    EXPECT_EQ(points[240].intensity, 3u);
    EXPECT_EQ(points[120].x, geometry->point_x(120));
}

TEST(FrameDecoding, PointsOutsideTheGeometryGetZeroZ)
{
    // The layout grew (a stream preset) while the geometry kept 360 x 720.
    const FrameLayout l = make_layout(120, 720, 4, 2);
    auto geometry = std::make_unique<TofGeometry>();
    geometry->rebuild(360, 720);
    geometry->select_reference(2);
    std::vector<uint16_t> raw(l.n_samples, 10);
    std::vector<unsigned char> bytes(16 * size_t{l.n_pixels});
    write_points(l, true, *geometry, nullptr, raw.data(), bytes.data());
    const auto points = points_of(bytes);
    EXPECT_GT(points[359].z, 0);
    EXPECT_EQ(points[360].z, 0) << "column 360 lies past the geometry";
    EXPECT_EQ(points[479].x, geometry->point_x(479));
}

// The straightforward per-pixel rules, written out independently.
std::vector<Point> reference_points(const FrameLayout& l, bool sw, const TofGeometry& g,
                                    const TofDepthCorrection* dc, const std::vector<uint16_t>& raw)
{
    std::vector<int32_t> zfield(l.n_pixels);
    std::vector<Point> points(l.n_pixels);
    for (uint32_t line = 0; line < l.n_lines; ++line) {
        for (uint32_t p = 0; p < l.n_pulses; ++p) {
            const uint32_t at = (line * l.n_pulses + p) * l.n_channels;
            int32_t d = raw[at];
            const uint16_t v = raw[at + 1];
            const uint32_t a = l.n_interleave;
            const uint32_t k = sw ? (line / a) * l.n_pulses_effective + line % a + p * a : line * l.n_pulses + p;
            if (dc != nullptr) {
                dc->correct(static_cast<uint16_t>(line), static_cast<uint16_t>(p), v, d);
            }
            zfield[k] = d;
            points[k].intensity = static_cast<uint32_t>((static_cast<float>(v) * 0.0016666667f) * 1000.0f);
        }
    }
    for (uint32_t i = 0; i < l.n_lines_effective; ++i) {
        for (uint32_t j = 0; j < l.n_pulses_effective; ++j) {
            const uint32_t k = i * l.n_pulses_effective + j;
            points[k].x = g.point_x(j);
            points[k].y = g.point_y(i);
            float d = static_cast<float>(zfield[k]);
            const float ref = g.reference(i, j);
            if (ref == 0.0f) {
                points[k].z = 0;
                continue;
            }
            if (g.clamp()) {
                d = std::min(ref + 100.0f, d);
            }
            points[k].z = static_cast<int32_t>((1.0f - d / ref) * 221.81f);
        }
    }
    return points;
}

TEST(FrameDecoding, FastPathsEqualThePlainPerPixelRulesOnRandomFrames)
{
    struct Case {
        uint16_t pulses;
        uint8_t a;
        uint8_t channels;
        bool sw, reverse, clamp, correct;
    };
    const Case cases[] = {
        {360, 1, 2, false, false, true, false}, {120, 4, 2, true, true, true, false},
        {120, 4, 2, true, false, false, true},  {360, 2, 2, false, false, true, true},
        {90, 4, 4, true, true, true, false},    {90, 4, 2, true, true, true, false},
        {180, 2, 2, true, true, false, false},  {360, 1, 2, true, true, true, false},
    };
    auto geometry = std::make_unique<TofGeometry>();
    auto dc = std::make_unique<TofDepthCorrection>();
    {
        // A grid with random corrections and thresholds on every cell.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> correction(-60.0f, 60.0f), threshold(0.0f, 110.0f);
        std::vector<float> corrections(8 * TofDepthCorrection::kSliceCells), thresholds(corrections.size());
        for (size_t i = 0; i < corrections.size(); ++i) {
            corrections[i] = correction(rng);
            thresholds[i] = threshold(rng);
        }
        ASSERT_TRUE(dc->configure_grid(corrections.data(), thresholds.data(), corrections.data(), thresholds.data(),
                                       TofDepthCorrection::kSliceCells));
        dc->set_version(0);
        dc->select_set(1);
    }
    uint32_t seed = 1;
    for (const auto& c : cases) {
        const FrameLayout l = make_layout(c.pulses, 720, c.a, c.channels);
        geometry->rebuild(l.n_pulses_effective, l.n_lines_effective);
        geometry->select_reference(c.channels == 2 ? 1 : 5);
        geometry->set_clamp(c.clamp);
        const auto raw = random_frame(l, seed++);
        SCOPED_TRACE(testing::Message() << c.pulses << "x" << int(c.a) << " sw " << c.sw);

        // Planes.
        std::vector<uint32_t> planes(l.n_samples), expected(l.n_samples);
        for (uint32_t line = 0; line < l.n_lines; ++line) {
            for (uint32_t p = 0; p < l.n_pulses; ++p) {
                uint32_t index = line * l.n_pulses + p;
                if (c.sw) {
                    const uint32_t column = (c.reverse && line % 2 == 1) ? l.n_pulses - 1 - p : p;
                    index = (line / c.a) * l.n_pulses_effective + line % c.a + column * c.a;
                }
                for (uint32_t ch = 0; ch < l.n_channels; ++ch) {
                    expected[ch * l.n_pixels + index] = raw[(line * l.n_pulses + p) * l.n_channels + ch];
                }
            }
        }
        if (c.sw) {
            spread_planes_interleaved(l, c.reverse, raw.data(), planes.data());
        } else {
            spread_planes(l, raw.data(), planes.data());
        }
        EXPECT_EQ(planes, expected);

        // Raw and split.
        std::vector<uint32_t> widened(l.n_samples);
        widen_raw(l, raw.data(), widened.data());
        EXPECT_TRUE(std::equal(widened.begin(), widened.end(), raw.begin()));
        const uint32_t pairs = uint32_t{l.n_lines_effective} * l.n_pulses_effective;
        std::vector<uint16_t> first(pairs), second(pairs);
        split_pairs(l, raw.data(), first.data(), second.data());
        for (uint32_t k = 0; k < pairs; k += 97) {
            ASSERT_EQ(first[k], raw[2 * k]);
            ASSERT_EQ(second[k], raw[2 * k + 1]);
        }

        // Points.
        if (c.channels == 2) {
            const TofDepthCorrection* correction = c.correct ? dc.get() : nullptr;
            std::vector<unsigned char> bytes(16 * size_t{l.n_pixels});
            write_points(l, c.sw, *geometry, correction, raw.data(), bytes.data());
            const auto got = points_of(bytes);
            const auto want = reference_points(l, c.sw, *geometry, correction, raw);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(Point)), 0);
        }
    }
}

TEST(FrameDecoding, CorrectedPlanesSubtractPerPixel)
{
    const FrameLayout l = make_layout(4, 4, 2, 2);
    auto dc = std::make_unique<TofDepthCorrection>();
    dc->set_version(0);
    dc->select_set(1);
    std::vector<float> corrections(8 * TofDepthCorrection::kSliceCells, 3.0f);
    std::vector<float> thresholds(8 * TofDepthCorrection::kSliceCells, 1.0f);
    ASSERT_TRUE(dc->configure_grid(corrections.data(), thresholds.data(), corrections.data(), thresholds.data(), 1));
    dc->set_grid(4, 4);  // one cell column
    std::vector<uint16_t> raw(l.n_samples, 50);
    std::vector<uint32_t> planes(l.n_samples);
    spread_planes_interleaved(l, true, raw.data(), planes.data());
    correct_planes(l, true, true, *dc, planes.data());
    // A grid of no full cell: every pixel falls in cell 0, slice 0.
    for (uint32_t k = 0; k < l.n_pixels; ++k) {
        ASSERT_EQ(planes[k], 47u) << k;
        ASSERT_EQ(planes[l.n_pixels + k], 50u) << "intensity plane untouched";
    }
}

}  // namespace
}  // namespace krel::toflib
