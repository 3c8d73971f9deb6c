// The inner loops of frame conversion for processors with AVX2, eight
// pixels at a time. Only these functions are compiled for AVX2 (by their
// target attribute), so nothing the rest of the library inlines from shared
// headers ever carries AVX2 instructions onto an older processor.
// Every kernel gives the portable set's results bit for bit: the same
// single-precision operations in the same order, no fused multiply-add.

#include "tof/frame_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tof/TofGeometry.h"
#include "tof/correction_plan.h"

#define LIREX_AVX2 __attribute__((target("avx2")))
// The per-block helpers go into their loops whatever the compiler's size
// estimate: a call per eight pixels costs as much as the block itself.
#define LIREX_AVX2_BLOCK __attribute__((target("avx2"), always_inline)) inline

namespace {
constexpr uint32_t kMaxLinePulses = 1'440;  // a raw line is never longer than an output line
}

namespace krel::toflib {
namespace {

LIREX_AVX2_BLOCK __m256i load8(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
LIREX_AVX2_BLOCK void store8(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
LIREX_AVX2_BLOCK __m256i reverse8(__m256i v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0)); }

// Sixteen intensities (the 32-bit lanes of two vectors, each below 65,536)
// as 16-bit lanes in pulse order, sign bit flipped for the signed compare
// against the spread bounds.
LIREX_AVX2_BLOCK __m256i flipped_intensities(__m256i low, __m256i high)
{
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), _MM_SHUFFLE(3, 1, 2, 0));
    return _mm256_xor_si256(packed, _mm256_set1_epi16(static_cast<int16_t>(0x8000)));
}

// The grid corrections of sixteen pulses from a multiple of 16: the first
// eight in cell `low`, the others in the next cell.
LIREX_AVX2_BLOCK void grid_corrections(const CorrectionPlan& plan, const uint16_t* const* bounds, uint16_t cell,
                                        uint32_t p, __m256i intensity, __m256i& c0, __m256i& c1)
{
    __m256i slice = _mm256_setzero_si256();
    for (uint32_t s = 0; s < 7; ++s) {
        slice = _mm256_sub_epi16(slice, _mm256_cmpgt_epi16(intensity, load8(bounds[s] + p)));
    }
    c0 = _mm256_permutevar8x32_epi32(load8(plan.cell(cell).counted_correction),
                                     _mm256_cvtepu16_epi32(_mm256_castsi256_si128(slice)));
    c1 = _mm256_permutevar8x32_epi32(load8(plan.cell(static_cast<uint16_t>(cell + 1)).counted_correction),
                                     _mm256_cvtepu16_epi32(_mm256_extracti128_si256(slice, 1)));
}

LIREX_AVX2 void reference_row(const float* x, float yy, float k, uint32_t n, float* out)
{
    const __m256 y8 = _mm256_set1_ps(yy);
    const __m256 k8 = _mm256_set1_ps(k);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(out + i, _mm256_sqrt_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v, v), y8), k8)));
    }
    for (; i < n; ++i) {
        const __m128 v = _mm_set_ss(x[i]);
        const __m128 sum = _mm_add_ss(_mm_add_ss(_mm_mul_ss(v, v), _mm_set_ss(yy)), _mm_set_ss(k));
        out[i] = _mm_cvtss_f32(_mm_sqrt_ss(sum));
    }
}

// The 32-bit pairs of channels first and first + 1 of eight pixels from
// pulse p: the first value in the low half, the second in the high half.
LIREX_AVX2_BLOCK __m256i pixel_pairs(const uint16_t* line, uint32_t channels, uint32_t first, uint32_t p)
{
    if (channels == 2) {
        return load8(line + 2 * p);
    }
    // Each pixel is two 32-bit pairs; pick pair 0 or 1 of eight pixels
    // (the shuffle works per 128-bit half, the permute restores order).
    const __m256 v0 = _mm256_castsi256_ps(load8(line + 4 * p));
    const __m256 v1 = _mm256_castsi256_ps(load8(line + 4 * p + 16));
    const __m256 picked = first == 0 ? _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0))
                                     : _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_permute4x64_epi64(_mm256_castps_si256(picked), _MM_SHUFFLE(3, 1, 2, 0));
}

LIREX_AVX2_BLOCK __m256i low_halves(__m256i pairs) { return _mm256_and_si256(pairs, _mm256_set1_epi32(0xFFFF)); }
LIREX_AVX2_BLOCK __m256i high_halves(__m256i pairs) { return _mm256_srli_epi32(pairs, 16); }

// Eight pixels from pulse p: channels first and first + 1, widened.
LIREX_AVX2_BLOCK void split_block(const uint16_t* line, uint32_t channels, uint32_t first, uint32_t p,
                                   uint32_t* first_values, uint32_t* second_values)
{
    const __m256i pairs = pixel_pairs(line, channels, first, p);
    store8(first_values + p, low_halves(pairs));
    store8(second_values + p, high_halves(pairs));
}

template <uint32_t Channels>
LIREX_AVX2_BLOCK void split_blocks(const uint16_t* line, uint32_t pulses, uint32_t first, uint32_t* first_values,
                                    uint32_t* second_values)
{
    uint32_t p = 0;
    for (; p + 8 <= pulses; p += 8) {
        split_block(line, Channels, first, p, first_values, second_values);
    }
    // The last, partial block again from eight pulses before the end: the
    // pulses both blocks cover get the same values twice.
    if (p < pulses) {
        split_block(line, Channels, first, pulses - 8, first_values, second_values);
    }
}

LIREX_AVX2 void split_line(const uint16_t* line, uint32_t pulses, uint32_t channels, uint32_t first,
                           uint32_t* first_values, uint32_t* second_values)
{
    if (pulses >= 8 && channels == 2) {
        split_blocks<2>(line, pulses, first, first_values, second_values);
        return;
    }
    if (pulses >= 8 && channels == 4) {
        split_blocks<4>(line, pulses, first, first_values, second_values);
        return;
    }
    for (uint32_t p = 0; p < pulses; ++p) {
        first_values[p] = line[p * channels + first];
        second_values[p] = line[p * channels + first + 1];
    }
}

LIREX_AVX2 void correct_line(const CorrectionPlan& plan, uint32_t line, uint32_t pulses, const uint32_t* intensities,
                             int32_t* ranges)
{
    uint32_t p = 0;
    if (plan.method() == CorrectionPlan::Method::Table && plan.table_in_range()) {
        const float* table = plan.table();
        // Scalar loads fill the table values of eight pixels faster than a
        // gather instruction does on current processors; intensities past
        // the table read its final zero.
        constexpr uint32_t kLast = CorrectionPlan::kTableEntries - 1;
        // The whole line's values first, so the vector loads below never
        // wait on the stores that filled them.
        alignas(32) float t[kMaxLinePulses];
        const uint32_t whole = pulses & ~7u;
        for (uint32_t k = 0; k < whole; ++k) {
            const uint32_t i = intensities[k];
            t[k] = table[i < kLast ? i : kLast];
        }
        for (; p < whole; p += 8) {
            const __m256 r = _mm256_cvtepi32_ps(load8(ranges + p));
            store8(ranges + p, _mm256_cvttps_epi32(_mm256_sub_ps(r, _mm256_load_ps(t + p))));
        }
    } else if (plan.method() == CorrectionPlan::Method::Grid) {
        const uint16_t base = plan.row_base(line);
        const uint16_t* bounds[7];
        for (uint32_t s = 0; s < 7; ++s) {
            bounds[s] = plan.line_bounds(line, s);
        }
        if (bounds[0] != nullptr) {
            // Sixteen intensities as 16-bit lanes against the spread bounds;
            // the two eight-pulse halves are two cells.
            for (; p + 16 <= pulses; p += 16) {
                __m256i c0, c1;
                grid_corrections(plan, bounds, static_cast<uint16_t>(base + p / CorrectionPlan::kCellWidth), p,
                                 flipped_intensities(load8(intensities + p), load8(intensities + p + 8)), c0, c1);
                store8(ranges + p, _mm256_sub_epi32(load8(ranges + p), c0));
                store8(ranges + p + 8, _mm256_sub_epi32(load8(ranges + p + 8), c1));
            }
        }
        // Eight pulses from a multiple of eight share one cell.
        for (; p + 8 <= pulses; p += CorrectionPlan::kCellWidth) {
            const auto index = static_cast<uint16_t>(base + p / CorrectionPlan::kCellWidth);
            if (index >= plan.cell_count() || plan.cell_saturates(index)) {
                for (uint32_t k = p; k < p + 8; ++k) {
                    ranges[k] = plan.correct(line, k, intensities[k], ranges[k]);
                }
                continue;
            }
            const CorrectionPlan::Cell& cell = plan.cell(index);
            const __m256i intensity = load8(intensities + p);
            __m256i slice = _mm256_setzero_si256();
            for (int s = 0; s < 7; ++s) {
                slice = _mm256_sub_epi32(slice, _mm256_cmpgt_epi32(intensity, _mm256_set1_epi32(cell.bound_minus_one[s])));
            }
            const __m256i correction = _mm256_permutevar8x32_epi32(load8(cell.correction), slice);
            store8(ranges + p, _mm256_sub_epi32(load8(ranges + p), correction));
        }
    }
    for (; p < pulses; ++p) {
        ranges[p] = plan.correct(line, p, intensities[p], ranges[p]);
    }
}

// The table values of eight indices. Scalar loads from the indices moved
// out two at a time cost about two thirds of a gather instruction on
// current processors.
LIREX_AVX2_BLOCK __m256 table_values(const float* table, __m256i index)
{
    const __m128i low = _mm256_castsi256_si128(index);
    const __m128i high = _mm256_extracti128_si256(index, 1);
    const auto i0 = static_cast<uint64_t>(_mm_cvtsi128_si64(low));
    const auto i1 = static_cast<uint64_t>(_mm_extract_epi64(low, 1));
    const auto i2 = static_cast<uint64_t>(_mm_cvtsi128_si64(high));
    const auto i3 = static_cast<uint64_t>(_mm_extract_epi64(high, 1));
    const __m128 t0 = _mm_setr_ps(table[static_cast<uint32_t>(i0)], table[i0 >> 32], table[static_cast<uint32_t>(i1)],
                                  table[i1 >> 32]);
    const __m128 t1 = _mm_setr_ps(table[static_cast<uint32_t>(i2)], table[i2 >> 32], table[static_cast<uint32_t>(i3)],
                                  table[i3 >> 32]);
    return _mm256_set_m128(t1, t0);
}

// Eight ranges and intensities from pulse p corrected by the table: its
// value for each intensity (intensities past the table read its final
// zero), subtracted in single precision and truncated.
template <uint32_t Channels>
LIREX_AVX2_BLOCK void table_block(const uint16_t* line, uint32_t first, uint32_t p, const float* table,
                                   uint32_t* ranges, uint32_t* intensities, uint32_t* sent)
{
    const __m256i pairs = pixel_pairs(line, Channels, first, p);
    const __m256i range = low_halves(pairs);
    const __m256i intensity = high_halves(pairs);
    const __m256 t = table_values(table, _mm256_min_epu32(intensity, _mm256_set1_epi32(CorrectionPlan::kTableEntries - 1)));
    store8(intensities + p, intensity);
    if (sent != nullptr) {
        store8(sent + p, range);
    }
    store8(ranges + p, _mm256_cvttps_epi32(_mm256_sub_ps(_mm256_cvtepi32_ps(range), t)));
}

// Eight ranges and intensities from pulse p (a multiple of eight), all in
// one grid cell.
template <uint32_t Channels>
LIREX_AVX2_BLOCK void grid_cell_block(const uint16_t* line, uint32_t first, uint32_t p,
                                       const CorrectionPlan::Cell& cell, uint32_t* ranges, uint32_t* intensities,
                                       uint32_t* sent)
{
    const __m256i pairs = pixel_pairs(line, Channels, first, p);
    const __m256i range = low_halves(pairs);
    const __m256i intensity = high_halves(pairs);
    __m256i slice = _mm256_setzero_si256();
    for (uint32_t s = 0; s < 7; ++s) {
        slice = _mm256_sub_epi32(slice, _mm256_cmpgt_epi32(intensity, _mm256_set1_epi32(cell.bound_minus_one[s])));
    }
    store8(intensities + p, intensity);
    if (sent != nullptr) {
        store8(sent + p, range);
    }
    store8(ranges + p, _mm256_sub_epi32(range, _mm256_permutevar8x32_epi32(load8(cell.correction), slice)));
}

// Sixteen from pulse p (a multiple of sixteen): two cells.
template <uint32_t Channels>
LIREX_AVX2_BLOCK void grid_pair_block(const uint16_t* line, uint32_t first, uint32_t p, const CorrectionPlan& plan,
                                       const uint16_t* const* bounds, uint16_t base, uint32_t* ranges,
                                       uint32_t* intensities, uint32_t* sent)
{
    const __m256i v0 = pixel_pairs(line, Channels, first, p);
    const __m256i v1 = pixel_pairs(line, Channels, first, p + 8);
    const __m256i i0 = high_halves(v0);
    const __m256i i1 = high_halves(v1);
    store8(intensities + p, i0);
    store8(intensities + p + 8, i1);
    __m256i c0, c1;
    grid_corrections(plan, bounds, static_cast<uint16_t>(base + p / CorrectionPlan::kCellWidth), p,
                     flipped_intensities(i0, i1), c0, c1);
    if (sent != nullptr) {
        store8(sent + p, low_halves(v0));
        store8(sent + p + 8, low_halves(v1));
    }
    store8(ranges + p, _mm256_sub_epi32(low_halves(v0), c0));
    store8(ranges + p + 8, _mm256_sub_epi32(low_halves(v1), c1));
}

// The last eight pulses of a line whose length is no multiple of eight,
// from pulse p = pulses - 8: they straddle two cells, the later one from
// lane 8 - p % 8 on. Each lane's slice comes from its own spread bounds.
template <uint32_t Channels>
LIREX_AVX2_BLOCK void grid_tail_block(const uint16_t* line, uint32_t first, uint32_t p, const CorrectionPlan& plan,
                                       const uint16_t* const* bounds, uint16_t base, uint32_t* ranges,
                                       uint32_t* intensities, uint32_t* sent)
{
    const __m256i pairs = pixel_pairs(line, Channels, first, p);
    const __m256i range = low_halves(pairs);
    const __m256i intensity = high_halves(pairs);
    const __m128i flipped =
        _mm_xor_si128(_mm_packus_epi32(_mm256_castsi256_si128(intensity), _mm256_extracti128_si256(intensity, 1)),
                      _mm_set1_epi16(static_cast<int16_t>(0x8000)));
    __m128i slice16 = _mm_setzero_si128();
    for (uint32_t s = 0; s < 7; ++s) {
        slice16 = _mm_sub_epi16(slice16, _mm_cmpgt_epi16(flipped, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bounds[s] + p))));
    }
    const __m256i slice = _mm256_cvtepu16_epi32(slice16);
    const auto cell = static_cast<uint16_t>(base + p / CorrectionPlan::kCellWidth);
    const __m256i early = _mm256_permutevar8x32_epi32(load8(plan.cell(cell).counted_correction), slice);
    const __m256i late =
        _mm256_permutevar8x32_epi32(load8(plan.cell(static_cast<uint16_t>(cell + 1)).counted_correction), slice);
    const __m256i in_late = _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                               _mm256_set1_epi32(static_cast<int32_t>(7 - p % CorrectionPlan::kCellWidth)));
    store8(intensities + p, intensity);
    if (sent != nullptr) {
        store8(sent + p, range);
    }
    store8(ranges + p, _mm256_sub_epi32(range, _mm256_blendv_epi8(early, late, in_late)));
}

template <uint32_t Channels>
LIREX_AVX2 void split_correct_blocks(const uint16_t* line, uint32_t pulses, uint32_t first, const CorrectionPlan& plan,
                                     uint32_t raw_line, uint32_t* ranges, uint32_t* intensities, uint32_t* sent)
{
    uint32_t p = 0;
    if (plan.method() == CorrectionPlan::Method::Table) {
        const float* table = plan.table();
        for (; p + 8 <= pulses; p += 8) {
            table_block<Channels>(line, first, p, table, ranges, intensities, sent);
        }
        // The last, partial block again from eight pulses before the end.
        if (p < pulses) {
            table_block<Channels>(line, first, pulses - 8, table, ranges, intensities, sent);
        }
        return;
    }
    const uint16_t* bounds[7];
    for (uint32_t s = 0; s < 7; ++s) {
        bounds[s] = plan.line_bounds(raw_line, s);
    }
    const uint16_t base = plan.row_base(raw_line);
    for (; p + 16 <= pulses; p += 16) {
        grid_pair_block<Channels>(line, first, p, plan, bounds, base, ranges, intensities, sent);
    }
    if (p + 8 <= pulses) {
        grid_cell_block<Channels>(line, first, p, plan.cell(static_cast<uint16_t>(base + p / CorrectionPlan::kCellWidth)),
                                  ranges, intensities, sent);
        p += 8;
    }
    if (p < pulses) {
        grid_tail_block<Channels>(line, first, pulses - 8, plan, bounds, base, ranges, intensities, sent);
    }
}

LIREX_AVX2 void split_correct_line(const uint16_t* line, uint32_t pulses, uint32_t channels, uint32_t first,
                                   const CorrectionPlan& plan, uint32_t raw_line, uint32_t* ranges,
                                   uint32_t* intensities, uint32_t* sent)
{
    // One pass from the raw line where every pixel takes the vector rule:
    // a table without values that leave the 32-bit range, or a grid line
    // none of whose cells saturates.
    const bool vector = pulses >= 8 && (channels == 2 || channels == 4) &&
                        ((plan.method() == CorrectionPlan::Method::Table && plan.table_in_range()) ||
                         (plan.method() == CorrectionPlan::Method::Grid && plan.line_bounds(raw_line, 0) != nullptr));
    if (vector && channels == 2) {
        split_correct_blocks<2>(line, pulses, first, plan, raw_line, ranges, intensities, sent);
        return;
    }
    if (vector) {
        split_correct_blocks<4>(line, pulses, first, plan, raw_line, ranges, intensities, sent);
        return;
    }
    split_line(line, pulses, channels, first, ranges, intensities);
    if (sent != nullptr) {
        std::memcpy(sent, ranges, size_t{pulses} * sizeof(uint32_t));
    }
    correct_line(plan, raw_line, pulses, intensities, reinterpret_cast<int32_t*>(ranges));
}

// Sixteen pairs from pair i.
LIREX_AVX2_BLOCK void pairs_block(const uint16_t* raw, uint32_t i, uint16_t* first, uint16_t* second)
{
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256i v0 = load8(raw + 2 * i);
    const __m256i v1 = load8(raw + 2 * i + 16);
    const __m256i lo = _mm256_packus_epi32(_mm256_and_si256(v0, low16), _mm256_and_si256(v1, low16));
    const __m256i hi = _mm256_packus_epi32(_mm256_srli_epi32(v0, 16), _mm256_srli_epi32(v1, 16));
    store8(first + i, _mm256_permute4x64_epi64(lo, _MM_SHUFFLE(3, 1, 2, 0)));
    store8(second + i, _mm256_permute4x64_epi64(hi, _MM_SHUFFLE(3, 1, 2, 0)));
}

LIREX_AVX2 void split_pairs(const uint16_t* raw, uint32_t n, uint16_t* first, uint16_t* second)
{
    // Each half widened to 32 bits packs back exactly (unsigned saturation
    // never triggers); the pack works per 128-bit half, the permute
    // restores the order.
    uint32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        pairs_block(raw, i, first, second);
    }
    if (i < n && n >= 16) {
        pairs_block(raw, n - 16, first, second);
        return;
    }
    for (; i < n; ++i) {
        first[i] = raw[2 * i];
        second[i] = raw[2 * i + 1];
    }
}

// Eight values of one line in output order: from the far end when reversed.
LIREX_AVX2_BLOCK __m256i line_block(const uint32_t* src, uint32_t pulses, uint32_t p, bool reversed)
{
    return reversed ? reverse8(load8(src + pulses - 8 - p)) : load8(src + p);
}

// Output columns of pulses p..p+7 of the a lines.
LIREX_AVX2_BLOCK void place_block(const uint32_t* const* lines, uint32_t a, uint32_t pulses, uint32_t reversed,
                                   uint32_t p, uint32_t* row)
{
    const bool r0 = (reversed & 1u) != 0;
    if (a == 1) {
        store8(row + p, line_block(lines[0], pulses, p, r0));
    } else if (a == 2) {
        const __m256i b0 = line_block(lines[0], pulses, p, r0);
        const __m256i b1 = line_block(lines[1], pulses, p, (reversed & 2u) != 0);
        const __m256i lo = _mm256_unpacklo_epi32(b0, b1);  // p0 p1 | p4 p5
        const __m256i hi = _mm256_unpackhi_epi32(b0, b1);  // p2 p3 | p6 p7
        store8(row + 2 * p, _mm256_permute2x128_si256(lo, hi, 0x20));
        store8(row + 2 * p + 8, _mm256_permute2x128_si256(lo, hi, 0x31));
    } else {
        const __m256i b0 = line_block(lines[0], pulses, p, r0);
        const __m256i b1 = line_block(lines[1], pulses, p, (reversed & 2u) != 0);
        const __m256i b2 = line_block(lines[2], pulses, p, (reversed & 4u) != 0);
        const __m256i b3 = line_block(lines[3], pulses, p, (reversed & 8u) != 0);
        const __m256i t0 = _mm256_unpacklo_epi32(b0, b1);
        const __m256i t1 = _mm256_unpacklo_epi32(b2, b3);
        const __m256i t2 = _mm256_unpackhi_epi32(b0, b1);
        const __m256i t3 = _mm256_unpackhi_epi32(b2, b3);
        const __m256i u0 = _mm256_unpacklo_epi64(t0, t1);  // pulse 0 | 4 of the four lines
        const __m256i u1 = _mm256_unpackhi_epi64(t0, t1);  // 1 | 5
        const __m256i u2 = _mm256_unpacklo_epi64(t2, t3);  // 2 | 6
        const __m256i u3 = _mm256_unpackhi_epi64(t2, t3);  // 3 | 7
        uint32_t* at = row + 4 * p;
        store8(at, _mm256_permute2x128_si256(u0, u1, 0x20));
        store8(at + 8, _mm256_permute2x128_si256(u2, u3, 0x20));
        store8(at + 16, _mm256_permute2x128_si256(u0, u1, 0x31));
        store8(at + 24, _mm256_permute2x128_si256(u2, u3, 0x31));
    }
}

template <uint32_t A>
LIREX_AVX2_BLOCK void place_rows_of(const uint32_t* const* lines, uint32_t pulses, uint32_t reversed, uint32_t* row)
{
    uint32_t p = 0;
    for (; p + 8 <= pulses; p += 8) {
        place_block(lines, A, pulses, reversed, p, row);
    }
    // The last, partial block again from eight pulses before the end.
    if (p < pulses) {
        place_block(lines, A, pulses, reversed, pulses - 8, row);
    }
}

LIREX_AVX2 void place_row(const uint32_t* const* lines, uint32_t a, uint32_t pulses, uint32_t reversed,
                          uint32_t* row)
{
    if (a == 1 && (reversed & 1u) == 0) {
        std::memcpy(row, lines[0], size_t{pulses} * sizeof(uint32_t));
        return;
    }
    if (pulses >= 8) {
        switch (a) {
        case 1:
            place_rows_of<1>(lines, pulses, reversed, row);
            return;
        case 2:
            place_rows_of<2>(lines, pulses, reversed, row);
            return;
        case 4:
            place_rows_of<4>(lines, pulses, reversed, row);
            return;
        default:
            break;
        }
    }
    portable_frame_kernels().place_row(lines, a, pulses, reversed, row);
}

void split_place_row(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint32_t channels, uint32_t first,
                     uint32_t reversed, const CorrectionPlan* plan, uint32_t first_line, uint32_t* first_row,
                     uint32_t* second_row, uint32_t* sent_row);

LIREX_AVX2 void place_pixels(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint16_t* row)
{
    // A pixel's two values move as one 32-bit unit; the vector loads and
    // stores read and write them as bytes.
    if (pulses >= 8 && (a == 2 || a == 4)) {
        const uint32_t* units[4] = {};
        for (uint32_t q = 0; q < a; ++q) {
            units[q] = reinterpret_cast<const uint32_t*>(lines[q]);
        }
        if (a == 2) {
            place_rows_of<2>(units, pulses, 0, reinterpret_cast<uint32_t*>(row));
        } else {
            place_rows_of<4>(units, pulses, 0, reinterpret_cast<uint32_t*>(row));
        }
        return;
    }
    portable_frame_kernels().place_pixels(lines, a, pulses, row);
}

// Eight records of x, y, z and intensity lanes, written 16 bytes each at
// `step` records apart.
LIREX_AVX2_BLOCK void store_records(__m256i x, __m256i y, __m256i z, __m256i w, uint32_t step, unsigned char* at)
{
    const __m256i xy_lo = _mm256_unpacklo_epi32(x, y);
    const __m256i xy_hi = _mm256_unpackhi_epi32(x, y);
    const __m256i zw_lo = _mm256_unpacklo_epi32(z, w);
    const __m256i zw_hi = _mm256_unpackhi_epi32(z, w);
    const __m256i r0 = _mm256_unpacklo_epi64(xy_lo, zw_lo);  // records 0 | 4
    const __m256i r1 = _mm256_unpackhi_epi64(xy_lo, zw_lo);  // 1 | 5
    const __m256i r2 = _mm256_unpacklo_epi64(xy_hi, zw_hi);  // 2 | 6
    const __m256i r3 = _mm256_unpackhi_epi64(xy_hi, zw_hi);  // 3 | 7
    if (step == 1) {
        store8(at, _mm256_permute2x128_si256(r0, r1, 0x20));
        store8(at + 32, _mm256_permute2x128_si256(r2, r3, 0x20));
        store8(at + 64, _mm256_permute2x128_si256(r0, r1, 0x31));
        store8(at + 96, _mm256_permute2x128_si256(r2, r3, 0x31));
        return;
    }
    const size_t stride = size_t{step} * 16;
    auto put = [&](uint32_t k, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at + k * stride), v); };
    put(0, _mm256_castsi256_si128(r0));
    put(1, _mm256_castsi256_si128(r1));
    put(2, _mm256_castsi256_si128(r2));
    put(3, _mm256_castsi256_si128(r3));
    put(4, _mm256_extracti128_si256(r0, 1));
    put(5, _mm256_extracti128_si256(r1, 1));
    put(6, _mm256_extracti128_si256(r2, 1));
    put(7, _mm256_extracti128_si256(r3, 1));
}

// The reference distances of eight columns `step` apart.
LIREX_AVX2_BLOCK __m256 load_strided(const float* p, uint32_t step, __m256i offsets)
{
    return step == 1 ? _mm256_loadu_ps(p) : _mm256_i32gather_ps(p, offsets, 4);
}
LIREX_AVX2_BLOCK __m256i load_strided(const int32_t* p, uint32_t step, __m256i offsets)
{
    return step == 1 ? load8(p) : _mm256_i32gather_epi32(p, offsets, 4);
}

// (1 - d / ref) x 221.81 after the clamp, as z_value does it.
LIREX_AVX2_BLOCK __m256 z_values(__m256 d, __m256 ref, bool clamp)
{
    if (clamp) {
        d = _mm256_min_ps(_mm256_sub_ps(ref, _mm256_set1_ps(TofGeometry::kClampOffset)), d);
    }
    return _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_div_ps(d, ref)), _mm256_set1_ps(TofGeometry::kZScale));
}

LIREX_AVX2_BLOCK __m256 scaled_intensity(__m256i intensities)
{
    const __m256 v = _mm256_cvtepi32_ps(intensities);
    return _mm256_mul_ps(_mm256_mul_ps(v, _mm256_set1_ps(TofGeometry::kIntensityScale)),
                         _mm256_set1_ps(TofGeometry::kIntensityRange));
}

// The ranges, the ranges as sent and the intensities of pulses p..p+7:
// from the raw line's pixels where the line needs neither correction nor
// weaving, else from the decoded values.
template <bool FromPixels>
LIREX_AVX2_BLOCK void line_values(const PointLine& in, uint32_t p, __m256i& ranges, __m256i& sent, __m256i& intensities)
{
    if constexpr (FromPixels) {
        const __m256i v = load8(in.pixels + 2 * p);
        ranges = _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
        sent = ranges;
        intensities = _mm256_srli_epi32(v, 16);
    } else {
        ranges = load8(in.ranges + p);
        sent = load8(in.raw_ranges + p);
        intensities = load8(in.intensities + p);
    }
}

// Whether the eight columns from pulse p all have a reference.
inline bool block_referenced(const PointLine& in, uint32_t p)
{
    return in.reference_row != nullptr && in.first_column + (p + 7) * in.step < in.reference_width;
}

// The records of pulses p..p+7, all of whose columns have a reference.
template <bool FromPixels>
LIREX_AVX2_BLOCK void record_block(const PointLine& in, uint32_t p, __m256i offsets, unsigned char* row)
{
    __m256i ranges, sent, intensities;
    line_values<FromPixels>(in, p, ranges, sent, intensities);
    const uint32_t column = in.first_column + p * in.step;
    const __m256 ref = load_strided(in.reference_row + column, in.step, offsets);
    const __m256 f = z_values(_mm256_cvtepi32_ps(ranges), ref, in.clamp);
    // Saturate as the scalar truncation does; below the range the
    // conversion already gives the lowest value.
    const __m256i z = _mm256_blendv_epi8(_mm256_cvttps_epi32(f), _mm256_set1_epi32(std::numeric_limits<int32_t>::max()),
                                         _mm256_castps_si256(_mm256_cmp_ps(f, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ)));
    const __m256i w = _mm256_cvttps_epi32(scaled_intensity(intensities));
    const __m256i x = load_strided(in.point_x + column, in.step, offsets);
    store_records(x, _mm256_set1_epi32(in.point_y), z, w, in.step, row + size_t{column} * 16);
}

// The metric points of pulses p..p+7, all of whose columns have a reference.
template <bool FromPixels>
LIREX_AVX2_BLOCK void metric_block(const PointLine& in, uint32_t p, __m256i offsets, unsigned char* row)
{
    __m256i ranges, sent, intensities;
    line_values<FromPixels>(in, p, ranges, sent, intensities);
    const __m256 unit = _mm256_set1_ps(in.metres_per_unit);
    const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
    const uint32_t column = in.first_column + p * in.step;
    const __m256 ref = load_strided(in.reference_row + column, in.step, offsets);
    const __m256 z = _mm256_mul_ps(z_values(_mm256_cvtepi32_ps(ranges), ref, in.clamp), unit);
    const __m256 x = _mm256_mul_ps(load_strided(in.pulse_x + column, in.step, offsets), unit);
    const __m256 y = _mm256_set1_ps(in.line_y * in.metres_per_unit);
    // Valid: the module measured a range and the correction kept it in
    // front of the module.
    const __m256i invalid = _mm256_or_si256(_mm256_cmpeq_epi32(sent, _mm256_setzero_si256()),
                                            _mm256_cmpgt_epi32(_mm256_set1_epi32(1), ranges));
    const __m256 mask = _mm256_castsi256_ps(invalid);
    store_records(_mm256_castps_si256(_mm256_blendv_ps(x, nan, mask)), _mm256_castps_si256(_mm256_blendv_ps(y, nan, mask)),
                  _mm256_castps_si256(_mm256_blendv_ps(z, nan, mask)), _mm256_castps_si256(scaled_intensity(intensities)),
                  in.step, row + size_t{column} * 16);
}

// Eight pulses at a time where every column has a reference, the last,
// partial block again from eight pulses before the end (its overlap gets
// the same values twice), the rest pixel by pixel.
template <void (*Block)(const PointLine&, uint32_t, __m256i, unsigned char*)>
LIREX_AVX2_BLOCK uint32_t vector_points(const PointLine& in, unsigned char* row)
{
    const __m256i offsets =
        _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int32_t>(in.step)));
    uint32_t p = 0;
    for (; p + 8 <= in.pulses && block_referenced(in, p); p += 8) {
        Block(in, p, offsets, row);
    }
    if (p < in.pulses && p + 8 > in.pulses && p >= 8 && block_referenced(in, in.pulses - 8)) {
        Block(in, in.pulses - 8, offsets, row);
        return in.pulses;
    }
    return p;
}

// What is left from pulse p, by the portable rule.
PointLine rest_of(const PointLine& in, uint32_t p)
{
    PointLine rest = in;
    if (in.pixels != nullptr) {
        rest.pixels += 2 * p;
    } else {
        rest.ranges += p;
        rest.raw_ranges += p;
        rest.intensities += p;
    }
    rest.pulses -= p;
    rest.first_column += p * in.step;
    return rest;
}

// Pixels whose ranges need correcting, as decoded arrays: the line's
// values go into `values`, the returned line reads them.
struct DecodedLine {
    alignas(32) uint32_t ranges[kMaxLinePulses];
    alignas(32) uint32_t sent[kMaxLinePulses];
    alignas(32) uint32_t intensities[kMaxLinePulses];
};

PointLine decoded(const PointLine& in, DecodedLine& values)
{
    split_correct_line(in.pixels, in.pulses, 2, 0, *in.plan, in.raw_line, values.ranges, values.intensities, values.sent);
    PointLine out = in;
    out.pixels = nullptr;
    out.plan = nullptr;
    out.ranges = reinterpret_cast<const int32_t*>(values.ranges);
    out.raw_ranges = values.sent;
    out.intensities = values.intensities;
    return out;
}

LIREX_AVX2 void point_records(const PointLine& in, unsigned char* row)
{
    if (in.pixels != nullptr && in.plan != nullptr) {
        DecodedLine values;
        point_records(decoded(in, values), row);
        return;
    }
    const uint32_t p =
        in.pixels != nullptr ? vector_points<record_block<true>>(in, row) : vector_points<record_block<false>>(in, row);
    if (p < in.pulses) {
        portable_frame_kernels().point_records(rest_of(in, p), row);
    }
}

LIREX_AVX2 void metric_points(const PointLine& in, unsigned char* row)
{
    if (in.pixels != nullptr && in.plan != nullptr) {
        DecodedLine values;
        metric_points(decoded(in, values), row);
        return;
    }
    const uint32_t p =
        in.pixels != nullptr ? vector_points<metric_block<true>>(in, row) : vector_points<metric_block<false>>(in, row);
    if (p < in.pulses) {
        portable_frame_kernels().metric_points(rest_of(in, p), row);
    }
}

constexpr FrameKernels kAvx2{
    "avx2",    reference_row,   split_line,   split_correct_line, split_pairs,   correct_line,
    place_row, split_place_row, place_pixels, point_records,      metric_points,
};

void split_place_row(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint32_t channels, uint32_t first,
                     uint32_t reversed, const CorrectionPlan* plan, uint32_t first_line, uint32_t* first_row,
                     uint32_t* second_row, uint32_t* sent_row)
{
    split_place_row_staged(kAvx2, lines, a, pulses, channels, first, reversed, plan, first_line, first_row, second_row,
                           sent_row);
}

}  // namespace

const FrameKernels* avx2_frame_kernels()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &kAvx2 : nullptr;
}

}  // namespace krel::toflib

#else

namespace krel::toflib {
const FrameKernels* avx2_frame_kernels() { return nullptr; }
}  // namespace krel::toflib

#endif
