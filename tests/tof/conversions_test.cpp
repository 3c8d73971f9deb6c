/*
 * Checks the conversions that turn a raw frame, 16-bit values with the channels of each pixel side
 * by side, into planes, value pairs, point records and metric points. Small frames are checked
 * against positions worked out by hand, random ones against loops that apply the rules one pixel
 * at a time, and pooled runs against the single-threaded output. For the point conversions a
 * TofGeometry is rebuilt to an output size and given a reference before use. The kernel set and
 * the pool mode are shared state that the conversions do not take as arguments, so tests set them
 * before converting and set them again at the end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "tof/TofDepthCorrection.h"
#include "tof/TofGeometry.h"
#include "tof/ToFCalData.h"
#include "tof/conversion_pool.h"
#include "tof/frame_conversions.h"
#include "tof/frame_kernels.h"

namespace krel::toflib {
namespace {

// The effective counts describe the output grid, while n_pixels counts raw pixels, and the two
// differ when the lines do not divide by the interleave factor. With 37 pulses, 723 lines and
// factor 4 the grid is 180 rows of 148 columns, 26640 places, but n_pixels is 26751: the last 3
// raw lines fill no complete row. The factor must not be zero, and pulses times factor must fit 16
// bits.
FrameLayout make_layout(uint16_t pulses, uint16_t lines, uint8_t interleave, uint8_t channels)
{
    FrameLayout l;
    l.n_pulses = pulses;
    l.n_lines = lines;
    l.n_interleave = interleave;
    l.n_pulses_effective = static_cast<uint16_t>(pulses * interleave);
    l.n_lines_effective = static_cast<uint16_t>(lines / interleave);
    l.n_channels = channels;
    // Widened before multiplying, because two uint16_t operands are promoted to int, which 65535 *
    // 65535 would overflow.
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
                // A tag is unique only while pulse * 4 + channel stays below 1000, which means at
                // most 250 pulses and four channels; pulse 249, channel 3 gives 999. Larger frames
                // would give pixels of different lines the same value and hide a misplaced one.
                raw[(line * l.n_pulses + p) * l.n_channels + c] = static_cast<uint16_t>(line * 1000 + p * 4 + c);
            }
        }
    }
    return raw;
}

// The seed alone decides the content, so a failing case repeats from run to run. Values span all
// 16 bits, so about half of them have the top bit set and would show a sign extension.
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

// Must stay the same formula as in tagged_frame, which keeps only the low 16 bits. The two agree
// while the tag is below 65536, as it is for the frames of up to 8 lines used here.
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
        // The fill differs from every tag these frames can hold, the largest being 7 * 1000 + 119
        // * 4 + 1 = 7477, so a place the conversion skipped cannot pass for a written one.
        std::vector<uint32_t> out(l.n_samples, 0xDEAD);
        spread_planes_interleaved(l, c.reverse, raw.data(), out.data());
        const uint32_t index = c.out_row * l.n_pulses_effective + c.out_column;
        EXPECT_EQ(interleaved_index(l, c.line, c.pulse, c.reverse), index);
        EXPECT_EQ(out[index], tag(c.line, c.pulse, 0)) << int(c.a) << " line " << c.line << " pulse " << c.pulse;
        // The second plane starts n_pixels values later and uses the same index, so reversal has
        // to move both channels of a pixel together.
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
    // The layout yields 1 * 2 = 2 pairs, one for each output place, although the frame holds 8
    // values. Both pairs therefore come from the first pixel: (1, 2) and (3, 4). With four
    // channels the second half of the samples is not looked at.
    split_pairs(l, raw, first, second);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(second[0], 2);
    EXPECT_EQ(first[1], 3);
    EXPECT_EQ(second[1], 4);
}

// Mirrors one 16-byte point record: four 4-byte fields without padding. The tests copy records
// into it and compare arrays of it bytewise, so the field order and size must follow what
// write_points emits.
struct Point {
    int32_t x, y, z;
    uint32_t intensity;
};

// The byte count must be a multiple of 16: the vector length is rounded down, but the copy takes
// every byte. Copying also avoids reading Point objects through a pointer into a byte buffer.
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
    // Adding 0.5 before the cast rounds to the nearest whole range, which is at most half a unit
    // off the reference. The resulting z, at most 0.5 / ref * 221.81 in size, is below 1 for a
    // reference above 111 and truncates to 0.
    raw[2 * p180] = static_cast<uint16_t>(geometry->reference(5, 180) + 0.5f);
    std::vector<unsigned char> bytes(16 * size_t{l.n_pixels});
    write_points(l, false, *geometry, nullptr, raw.data(), bytes.data());
    const auto points = points_of(bytes);
    EXPECT_EQ(points[0].x, 179);
    EXPECT_EQ(points[0].y, 180);
    EXPECT_EQ(points[0].z, 23);
    // Intensity is scaled by 0.0016666667 * 1000, so 600 becomes 1000.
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
    // The output has 120 * 4 = 480 columns but the geometry only 360, so columns 360 to 479 have
    // no reference distance.
    auto geometry = std::make_unique<TofGeometry>();
    geometry->rebuild(360, 720);
    geometry->select_reference(2);
    std::vector<uint16_t> raw(l.n_samples, 10);
    std::vector<unsigned char> bytes(16 * size_t{l.n_pixels});
    write_points(l, true, *geometry, nullptr, raw.data(), bytes.data());
    const auto points = points_of(bytes);
    EXPECT_GT(points[359].z, 0);
    EXPECT_EQ(points[360].z, 0) << "column 360 lies past the geometry";
    // Only z is forced to 0 past the geometry; x is still computed from the column.
    EXPECT_EQ(points[479].x, geometry->point_x(479));
}

// The straightforward per-pixel rules, written out independently.
std::vector<Point> reference_points(const FrameLayout& l, bool sw, const TofGeometry& g,
                                    const TofDepthCorrection* dc, const std::vector<uint16_t>& raw)
{
    // Two passes, because the correction is looked up by raw line and pulse, while the reference
    // distance belongs to the output row and column. The corrected ranges wait here, already in
    // output order.
    std::vector<int32_t> zfield(l.n_pixels);
    std::vector<Point> points(l.n_pixels);
    for (uint32_t line = 0; line < l.n_lines; ++line) {
        for (uint32_t p = 0; p < l.n_pulses; ++p) {
            const uint32_t at = (line * l.n_pulses + p) * l.n_channels;
            int32_t d = raw[at];
            const uint16_t v = raw[at + 1];
            const uint32_t a = l.n_interleave;
            // With sw the line count must be a multiple of the factor, or k can run past n_pixels:
            // for 37 pulses, 723 lines and factor 4 the last pixel would get 180 * 148 + 2 + 36 *
            // 4 = 26786 of 26751. The random-frame test uses 720 lines with factors 1, 2 and 4.
            // Reversal plays no part in point records.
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
            // A zero reference marks a place without geometry. It has to be caught before the
            // division by ref below.
            if (ref == 0.0f) {
                points[k].z = 0;
                continue;
            }
            if (g.clamp()) {
                // The clamp bounds how far a point can lie behind the reference: at ref 335 a
                // range of 600 is cut to 435, giving z = -66 instead of -175.
                d = std::min(ref + 100.0f, d);
            }
            // Saturating: a saturated correction can push z past 32 bits.
            const float z = (1.0f - d / ref) * 221.81f;
            // Converting a float outside the int32_t range is undefined in C++, so both ends are
            // tested first. A range saturated at 2147483647 gets there with the clamp off when the
            // reference is below about 221.8, since z is then roughly -2147483648 * 221.81 / ref.
            points[k].z = z >= 2147483648.0f ? INT32_MAX : z < -2147483648.0f ? INT32_MIN : static_cast<int32_t>(z);
        }
    }
    return points;
}

// A grid of random corrections and thresholds on every cell, with the
// values a calibration or an application may hold: NaN and infinite
// thresholds, and corrections far enough below zero that the subtraction
// saturates.
std::unique_ptr<TofDepthCorrection> random_grid(uint32_t seed)
{
    auto dc = std::make_unique<TofDepthCorrection>();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> correction(-60.0f, 60.0f), threshold(0.0f, 110.0f);
    std::vector<float> corrections(8 * TofDepthCorrection::kSliceCells), thresholds(corrections.size());
    for (size_t i = 0; i < corrections.size(); ++i) {
        // Correction and threshold are drawn in separate statements, which fixes the order of
        // draws and so the grid that a seed gives.
        corrections[i] = correction(rng);
        thresholds[i] = threshold(rng);
    }
    // The index is slice * kSliceCells + cell, so the special values sit in slices 0, 1, 2 and 7.
    // They are set after the loop, which would otherwise overwrite them.
    thresholds[3] = NAN;
    thresholds[TofDepthCorrection::kSliceCells + 4] = INFINITY;
    corrections[2 * TofDepthCorrection::kSliceCells + 9] = -3.0e9f;
    corrections[7 * TofDepthCorrection::kSliceCells + 9] = NAN;
    // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. The same two
    // arrays serve as both table pairs.
    EXPECT_TRUE(dc->configure_grid(corrections.data(), thresholds.data(), corrections.data(), thresholds.data(),
                                   TofDepthCorrection::kSliceCells));
    dc->set_version(0);
    dc->select_set(1);
    return dc;
}

// Builds a calibration blob in memory: a 24-byte header, a 20-byte section record at offset 24,
// and 4096 floats from offset 44, 16428 bytes in all. The offsets written below and the blob's
// size have to change together.
std::unique_ptr<TofDepthCorrection> table_correction(bool with_nan)
{
    std::vector<uint8_t> blob(24 + 20 + 4096 * 4, 0);
    const uint32_t signature = 0xFED1D708, sections = 1, kind = 5, length = 4096 * 4;
    std::memcpy(blob.data(), &signature, 4);
    std::memcpy(blob.data() + 8, &sections, 4);
    std::memcpy(blob.data() + 24, &kind, 4);
    std::memcpy(blob.data() + 28, &length, 4);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-40.0f, 40.0f);
    for (uint32_t i = 0; i < 4096; ++i) {
        // Drawn even for the entry that becomes NaN, so the tables with and without NaN are equal
        // in all other entries.
        float v = value(rng);
        if (with_nan && i == 100) {
            v = NAN;
        }
        std::memcpy(blob.data() + 44 + 4 * i, &v, 4);
    }
    auto dc = std::make_unique<TofDepthCorrection>();
    dc->load_calibration(ToFCalData(blob.data(), blob.size()));
    dc->select_set(1);
    return dc;
}

// Four packed floats, matching the stride at which write_metric_points fills the array through a
// plain float pointer.
struct MetricPoint {
    float x, y, z, intensity;
};

// Metric points by the rule of the point record, without truncation.
std::vector<MetricPoint> reference_metric(const FrameLayout& l, bool sw, const TofGeometry& g,
                                          const TofDepthCorrection* dc, const std::vector<uint16_t>& raw)
{
    std::vector<MetricPoint> points(l.n_pixels);
    for (uint32_t line = 0; line < l.n_lines; ++line) {
        for (uint32_t p = 0; p < l.n_pulses; ++p) {
            const uint32_t at = (line * l.n_pulses + p) * l.n_channels;
            int32_t d = raw[at];
            const uint16_t v = raw[at + 1];
            const uint32_t a = l.n_interleave;
            const uint32_t row = line / a;
            const uint32_t column = sw ? line % a + p * a : (line % a) * l.n_pulses + p;
            if (dc != nullptr) {
                dc->correct(static_cast<uint16_t>(line), static_cast<uint16_t>(p), v, d);
            }
            MetricPoint& m = points[row * l.n_pulses_effective + column];
            m.intensity = (static_cast<float>(v) * 0.0016666667f) * 1000.0f;
            const float ref = g.reference(row, column);
            // Three cases give NaN coordinates: no reference distance, a raw range of 0, and a
            // range the correction brought to 0 or below. The raw value is tested separately
            // because a negative correction could lift an unmeasured 0 above zero. Intensity is
            // already stored by then and stays valid.
            if (ref == 0.0f || raw[at] == 0 || d <= 0) {
                m.x = m.y = m.z = NAN;
                continue;
            }
            float dd = static_cast<float>(d);
            if (g.clamp()) {
                dd = std::min(ref + 100.0f, dd);
            }
            // The factor 0.001 must equal the scale the tests pass to write_metric_points. It is
            // applied as a last, separate product, since a different order of multiplications
            // could change the last bit and fail the bytewise comparison.
            m.x = g.pulse_x(column) * 0.001f;
            m.y = g.line_y(row) * 0.001f;
            m.z = ((1.0f - dd / ref) * 221.81f) * 0.001f;
        }
    }
    return points;
}

// Every conversion of every channel count, interleave factor and pulse
// count (a multiple of eight or not), with and without each correction
// method, on every kernel set the processor runs, against the rules written
// out pixel by pixel.
TEST(FrameDecoding, KernelsEqualThePlainPerPixelRulesOnRandomFrames)
{
    enum Correction { Off, Grid, Table, TableWithNaN };
    struct Case {
        uint16_t pulses;
        uint8_t a;
        uint8_t channels;
        bool sw, reverse, clamp;
        Correction correction;
    };
    const Case cases[] = {
        {360, 1, 2, false, false, true, Off},   {120, 4, 2, true, true, true, Off},
        {120, 4, 2, true, false, false, Grid},  {360, 2, 2, false, false, true, Grid},
        {90, 4, 4, true, true, true, Off},      {90, 4, 4, true, true, true, Grid},
        {180, 2, 2, true, true, false, Table},  {360, 1, 2, true, true, true, Table},
        {150, 4, 2, true, true, true, Grid},    {150, 1, 4, false, false, true, Table},
        {150, 2, 2, true, false, true, TableWithNaN}, {37, 4, 2, false, true, false, Grid},
        {360, 4, 4, false, false, true, Grid},  {120, 4, 2, false, false, true, Off},
        {150, 2, 2, false, true, false, Off},   {37, 2, 4, true, true, true, Table},
        {150, 2, 4, true, false, true, Grid},   {5, 4, 2, true, false, true, Table},
        {7, 1, 4, false, false, true, Grid},    {150, 1, 2, false, false, false, Table},
        // A reversed line whose sixteen-pulse blocks start one pulse into a
        // grid cell and end one pulse into the third, and a nine-pulse tail.
        {57, 2, 2, true, true, false, Grid},
    };
    auto geometry = std::make_unique<TofGeometry>();
    const auto grid = random_grid(7);
    const auto table = table_correction(false);
    const auto table_nan = table_correction(true);
    for (const FrameKernels* set : usable_frame_kernels()) {
        // Chosen before the geometry is rebuilt, so that its reference rows come from the same set
        // as the conversions.
        use_frame_kernels(set);
        ASSERT_STREQ(frame_kernels().name, set->name);
        // The reference rows the geometry below is rebuilt from, with a
        // tail; products that round (a fused multiply-add would not).
        {
            std::mt19937 rng(3);
            std::uniform_real_distribution<float> coordinate(-200.0f, 200.0f);
            std::vector<float> x(37), want(x.size()), got(x.size());
            for (float& v : x) {
                v = coordinate(rng);
            }
            const float y = coordinate(rng);
            // This direct comparison is needed because the expected points below read the same
            // geometry as the kernels: a wrong reference row would shift both sides alike and go
            // unnoticed there.
            portable_frame_kernels().reference_row(x.data(), y * y, 39'668.6875f, 37, want.data());
            set->reference_row(x.data(), y * y, 39'668.6875f, 37, got.data());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << set->name;
        }
        // Starts again for each kernel set, so all sets convert the same frames.
        uint32_t seed = 1;
        for (const auto& c : cases) {
            const FrameLayout l = make_layout(c.pulses, 720, c.a, c.channels);
            geometry->rebuild(l.n_pulses_effective, l.n_lines_effective);
            geometry->select_reference(c.channels == 2 ? 1 : 5);
            geometry->set_clamp(c.clamp);
            auto raw = random_frame(l, seed++);
            // The step of 101 shares no factor with the channel count, so the zeros reach every
            // channel in turn: indices 0, 101, 202 and 303 are channels 0 to 3 of a four-channel
            // frame. The step of 3 below works the same way.
            for (size_t i = 0; i < raw.size(); i += 101) {
                raw[i] = 0;  // ranges the module did not measure
            }
            for (size_t i = 1; i < raw.size(); i += 3) {
                raw[i] &= 0x1FFF;  // intensities on both sides of the table's end, in the grid's low slices
            }
            const TofDepthCorrection* dc = c.correction == Grid    ? grid.get()
                                           : c.correction == Table ? table.get()
                                           : c.correction == TableWithNaN ? table_nan.get()
                                                                          : nullptr;
            // Sized by raw pulses and lines, as the correction is, and not by the effective
            // counts. Without a correction the plan is null and the conversions leave the ranges
            // as they are.
            const auto plan = dc != nullptr ? dc->plan(l.n_pulses, l.n_lines) : nullptr;
            SCOPED_TRACE(testing::Message() << set->name << " " << c.pulses << "x" << int(c.a) << " channels "
                                            << int(c.channels) << " sw " << c.sw << " correction " << c.correction);

            // Planes.
            std::vector<uint32_t> planes(l.n_samples), expected(l.n_samples);
            for (uint32_t line = 0; line < l.n_lines; ++line) {
                for (uint32_t p = 0; p < l.n_pulses; ++p) {
                    uint32_t index = line * l.n_pulses + p;
                    if (c.sw) {
                        // Reversal counts only together with sw; a frame that is not interleaved
                        // keeps its raw order even where the case sets reverse.
                        const uint32_t column = (c.reverse && line % 2 == 1) ? l.n_pulses - 1 - p : p;
                        index = (line / c.a) * l.n_pulses_effective + line % c.a + column * c.a;
                    }
                    const uint16_t* pixel = &raw[(line * l.n_pulses + p) * l.n_channels];
                    for (uint32_t ch = 0; ch < l.n_channels; ++ch) {
                        int32_t value = pixel[ch];
                        // Channels come in pairs of range and intensity: channel 0 is corrected
                        // with the raw value of channel 1, and channel 2 with that of channel 3.
                        // Odd channels pass through unchanged.
                        if (dc != nullptr && ch % 2 == 0) {
                            dc->correct(static_cast<uint16_t>(line), static_cast<uint16_t>(p), pixel[ch + 1], value);
                        }
                        // A negative corrected range keeps its 32 bits, so -10 is expected as
                        // 4294967286.
                        expected[ch * l.n_pixels + index] = static_cast<uint32_t>(value);
                    }
                }
            }
            convert_planes(l, c.sw, c.reverse, plan.get(), raw.data(), planes.data());
            EXPECT_EQ(planes, expected);

            // Raw and split.
            std::vector<uint32_t> widened(l.n_samples);
            widen_raw(l, raw.data(), widened.data());
            EXPECT_TRUE(std::equal(widened.begin(), widened.end(), raw.begin()));
            // One pair for each output place, so a four-channel frame has only the first half of
            // its samples split.
            const uint32_t pairs = uint32_t{l.n_lines_effective} * l.n_pulses_effective;
            std::vector<uint16_t> first(pairs), second(pairs);
            split_pairs(l, raw.data(), first.data(), second.data());
            for (uint32_t k = 0; k < pairs; k += 97) {
                ASSERT_EQ(first[k], raw[2 * k]);
                ASSERT_EQ(second[k], raw[2 * k + 1]);
            }

            // Point records and metric points.
            std::vector<unsigned char> bytes(16 * size_t{l.n_pixels});
            write_points(l, c.sw, geometry->view(), plan.get(), raw.data(), bytes.data());
            const auto got = points_of(bytes);
            const auto want = reference_points(l, c.sw, *geometry, dc, raw);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(Point)), 0);

            std::vector<MetricPoint> metric(l.n_pixels);
            write_metric_points(l, c.sw, geometry->view(), plan.get(), 0.001f, raw.data(), &metric[0].x);
            const auto metric_want = reference_metric(l, c.sw, *geometry, dc, raw);
            // NaN compares bytewise: the same quiet NaN everywhere.
            EXPECT_EQ(std::memcmp(metric.data(), metric_want.data(), metric.size() * sizeof(MetricPoint)), 0);
        }
    }
    // The forced choice would otherwise outlast the loop, as the conversions take no kernel set as
    // an argument.
    use_frame_kernels(nullptr);
}

// Every conversion split across the workers gives the bytes of the same
// conversion on one thread, for every channel count, interleave factor and
// correction method, with line counts whose rows do not divide evenly into
// parts (and raw lines left over that fill no output row).
TEST(FrameDecoding, PooledConversionsEqualSingleThreadedOnes)
{
    struct Case {
        uint16_t pulses, lines;
        uint8_t a, channels;
    };
    // Lines left over after whole rows: 719 / 2 leaves 1, 723 / 4 leaves 3, 721 / 2 leaves 1.
    const Case cases[] = {
        {360, 720, 1, 2}, {150, 719, 2, 2}, {37, 723, 4, 2}, {120, 720, 4, 4}, {150, 721, 2, 4}, {9, 5, 1, 2},
    };
    auto geometry = std::make_unique<TofGeometry>();
    const auto grid = random_grid(11);
    const auto table = table_correction(false);
    // Metric points are kept as bytes because NaN never equals NaN as a float, which would make
    // equal results compare as different.
    struct Outputs {
        std::vector<uint32_t> planes, reversed;
        std::vector<unsigned char> points, metric;
    };
    auto convert = [&](const FrameLayout& l, bool sw, const CorrectionPlan* plan, const std::vector<uint16_t>& raw) {
        // Both runs start from the same fill of 7, so places that no row covers still compare
        // equal, while a row written by only one of the runs shows up as a difference.
        Outputs o{std::vector<uint32_t>(l.n_samples, 7), std::vector<uint32_t>(l.n_samples, 7),
                  std::vector<unsigned char>(16 * size_t{l.n_pixels}, 7), std::vector<unsigned char>(16 * size_t{l.n_pixels}, 7)};
        convert_planes(l, sw, false, plan, raw.data(), o.planes.data());
        // Interleaved and reversed whatever sw says, so reversal is covered in both rounds of the
        // sw loop.
        convert_planes(l, true, true, plan, raw.data(), o.reversed.data());
        write_points(l, sw, geometry->view(), plan, raw.data(), o.points.data());
        write_metric_points(l, sw, geometry->view(), plan, 0.001f, raw.data(), reinterpret_cast<float*>(o.metric.data()));
        return o;
    };
    uint32_t seed = 40;
    for (const auto& c : cases) {
        const FrameLayout l = make_layout(c.pulses, c.lines, c.a, c.channels);
        geometry->rebuild(l.n_pulses_effective, l.n_lines_effective);
        geometry->select_reference(1);
        const auto raw = random_frame(l, seed++);
        const TofDepthCorrection* corrections[] = {nullptr, grid.get(), table.get()};
        for (const TofDepthCorrection* dc : corrections) {
            const auto plan = dc != nullptr ? dc->plan(l.n_pulses, l.n_lines) : nullptr;
            for (const bool sw : {false, true}) {
                SCOPED_TRACE(testing::Message() << c.pulses << "x" << c.lines << "/" << int(c.a) << " channels "
                                                << int(c.channels) << " sw " << sw << " plan "
                                                << (dc == grid.get() ? "grid" : dc == table.get() ? "table" : "none"));
                // The single-threaded result is made first and serves as the expected value; only
                // the pool mode changes between the two calls.
                set_pool_use(PoolUse::Never);
                const Outputs single = convert(l, sw, plan.get(), raw);
                set_pool_use(PoolUse::Always);
                const Outputs pooled = convert(l, sw, plan.get(), raw);
                EXPECT_EQ(pooled.planes, single.planes);
                EXPECT_EQ(pooled.reversed, single.reversed);
                EXPECT_EQ(pooled.points, single.points);
                EXPECT_EQ(pooled.metric, single.metric);
            }
        }
    }
    set_pool_use(PoolUse::Auto);
}

// One frame converted by several application threads at once: whichever
// of them holds the workers, the others convert on their own, and every
// result is the single-threaded one.
TEST(FrameDecoding, ConcurrentConversionsOfOneFrameShareThePool)
{
    const FrameLayout l = make_layout(360, 720, 2, 2);
    auto geometry = std::make_unique<TofGeometry>();
    geometry->rebuild(l.n_pulses_effective, l.n_lines_effective);
    geometry->select_reference(1);
    const auto grid = random_grid(12);
    const auto plan = grid->plan(l.n_pulses, l.n_lines);
    const auto raw = random_frame(l, 77);
    // The expected results are made without the pool and before any thread starts, so they cannot
    // depend on how the workers are shared.
    set_pool_use(PoolUse::Never);
    std::vector<unsigned char> expected_points(16 * size_t{l.n_pixels});
    write_points(l, true, geometry->view(), plan.get(), raw.data(), expected_points.data());
    std::vector<uint32_t> expected_planes(l.n_samples);
    convert_planes(l, true, true, plan.get(), raw.data(), expected_planes.data());
    set_pool_use(PoolUse::Always);
    constexpr int kThreads = 4;
    int mismatches[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread owns its output buffers; the frame, geometry and plan are shared and
            // only read.
            std::vector<unsigned char> points(expected_points.size());
            std::vector<uint32_t> planes(expected_planes.size());
            for (int round = 0; round < 20; ++round) {
                write_points(l, true, geometry->view(), plan.get(), raw.data(), points.data());
                convert_planes(l, true, true, plan.get(), raw.data(), planes.data());
                // Every thread counts in its own slot, up to 2 per round and 40 in all, so no lock
                // is needed and the expectations can run on the main thread.
                mismatches[t] += (points != expected_points) + (planes != expected_planes);
            }
        });
    }
    // Joining comes first: it makes the counts visible to this thread and keeps the pool mode from
    // changing while conversions still run.
    for (auto& thread : threads) {
        thread.join();
    }
    set_pool_use(PoolUse::Auto);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

TEST(FrameDecoding, CorrectedPlanesSubtractPerPixel)
{
    const FrameLayout l = make_layout(4, 4, 2, 2);
    auto dc = std::make_unique<TofDepthCorrection>();
    dc->set_version(0);
    dc->select_set(1);
    // Every cell and slice holds the same correction, so the result is 50 - 3 = 47 for each range,
    // whichever cell a pixel falls in.
    std::vector<float> corrections(8 * TofDepthCorrection::kSliceCells, 3.0f);
    std::vector<float> thresholds(8 * TofDepthCorrection::kSliceCells, 1.0f);
    ASSERT_TRUE(dc->configure_grid(corrections.data(), thresholds.data(), corrections.data(), thresholds.data(), 1));
    dc->set_grid(4, 4);  // one cell column
    std::vector<uint16_t> raw(l.n_samples, 50);
    std::vector<uint32_t> planes(l.n_samples);
    // The plan is a temporary that lives until the end of this full statement, which covers the
    // call. Storing the bare pointer for a later line would leave it dangling if nothing else held
    // the plan.
    convert_planes(l, true, true, dc->plan(l.n_pulses, l.n_lines).get(), raw.data(), planes.data());
    // A grid of no full cell: every pixel falls in cell 0, slice 0.
    for (uint32_t k = 0; k < l.n_pixels; ++k) {
        ASSERT_EQ(planes[k], 47u) << k;
        ASSERT_EQ(planes[l.n_pixels + k], 50u) << "intensity plane untouched";
    }
}

}  // namespace
}  // namespace krel::toflib
