// The inner loops of frame conversion for processors with AVX-512 (the
// foundation, byte and word, doubleword and quadword and vector-length
// subsets), sixteen pixels at a time; the last, partial block of a line is
// loaded and stored under a lane mask. Only these functions are compiled
// for AVX-512 (by their target attribute), as with the AVX2 set.
// Every kernel gives the portable set's results bit for bit: the same
// single-precision operations in the same order, no fused multiply-add,
// the division a division.

#include "tof/frame_kernels.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

#include <immintrin.h>

#include <cstring>
#include <limits>

#include "tof/TofGeometry.h"
#include "tof/correction_plan.h"

#if defined(__GNUC__) && !defined(__clang__)
// GCC's unmasked AVX-512 intrinsics are its masked ones with an undefined
// vector passed through, which its own flow analysis then reports as used
// uninitialised wherever they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define LIREX_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
// The per-block helpers go into their loops whatever the compiler's size
// estimate: a call per sixteen pixels costs as much as the block itself.
#define LIREX_AVX512_BLOCK __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"), always_inline)) inline
#define LIREX_AVX512_LAMBDA __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"), always_inline))

namespace krel::toflib {
namespace {

constexpr uint32_t kLanes = 16;

extern const FrameKernels kAvx512;

// The first n lanes of a block (all sixteen from n = 16 on).
LIREX_AVX512_BLOCK __mmask16 first_lanes(uint32_t n)
{
    return n >= kLanes ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
}

// A whole block (Tail false) or its first n lanes, the others zero.
template <bool Tail>
LIREX_AVX512_BLOCK __m512i load16(const void* p, uint32_t n)
{
    if constexpr (Tail) {
        return _mm512_maskz_loadu_epi32(first_lanes(n), p);
    } else {
        return _mm512_loadu_si512(p);
    }
}
template <bool Tail>
LIREX_AVX512_BLOCK __m512 load16f(const float* p, uint32_t n)
{
    if constexpr (Tail) {
        return _mm512_maskz_loadu_ps(first_lanes(n), p);
    } else {
        return _mm512_loadu_ps(p);
    }
}
template <bool Tail>
LIREX_AVX512_BLOCK void store16(void* p, __m512i v, uint32_t n)
{
    if constexpr (Tail) {
        _mm512_mask_storeu_epi32(p, first_lanes(n), v);
    } else {
        _mm512_storeu_si512(p, v);
    }
}

LIREX_AVX512_BLOCK __m512i lane_index() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }

// Lanes 0..7 of a and b alternating, and lanes 8..15 alternating.
LIREX_AVX512_BLOCK __m512i interleave_low(__m512i a, __m512i b)
{
    return _mm512_permutex2var_epi32(a, _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23), b);
}
LIREX_AVX512_BLOCK __m512i interleave_high(__m512i a, __m512i b)
{
    return _mm512_permutex2var_epi32(a, _mm512_setr_epi32(8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31),
                                     b);
}

// Four vectors woven lane by lane: o0 holds lanes 0..3 of a, b, c and d in
// turn (a0 b0 c0 d0 a1 ...), o1 lanes 4..7, o2 8..11, o3 12..15.
LIREX_AVX512_BLOCK void weave4(__m512i a, __m512i b, __m512i c, __m512i d, __m512i& o0, __m512i& o1, __m512i& o2,
                               __m512i& o3)
{
    const __m512i ab_low = interleave_low(a, b);
    const __m512i ab_high = interleave_high(a, b);
    const __m512i cd_low = interleave_low(c, d);
    const __m512i cd_high = interleave_high(c, d);
    const __m512i first = _mm512_setr_epi64(0, 8, 1, 9, 2, 10, 3, 11);
    const __m512i second = _mm512_setr_epi64(4, 12, 5, 13, 6, 14, 7, 15);
    o0 = _mm512_permutex2var_epi64(ab_low, first, cd_low);
    o1 = _mm512_permutex2var_epi64(ab_low, second, cd_low);
    o2 = _mm512_permutex2var_epi64(ab_high, first, cd_high);
    o3 = _mm512_permutex2var_epi64(ab_high, second, cd_high);
}

// Vector k of a run of `count` 32-bit values from `at` (16 * k of them
// before it): whole plainly, partial under a mask, not at all past the
// end.
template <bool Tail>
LIREX_AVX512_BLOCK void store_part(uint32_t* at, uint32_t k, __m512i v, uint32_t count)
{
    if constexpr (Tail) {
        if (count > k * kLanes) {
            store16<true>(at + k * kLanes, v, count - k * kLanes);
        }
    } else {
        store16<false>(at + k * kLanes, v, kLanes);
    }
}

LIREX_AVX512 void reference_row(const float* x, float yy, float k, uint32_t n, float* out)
{
    const __m512 y16 = _mm512_set1_ps(yy);
    const __m512 k16 = _mm512_set1_ps(k);
    uint32_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const __m512 v = _mm512_loadu_ps(x + i);
        _mm512_storeu_ps(out + i, _mm512_sqrt_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(v, v), y16), k16)));
    }
    if (i < n) {
        const __mmask16 m = first_lanes(n - i);
        const __m512 v = _mm512_maskz_loadu_ps(m, x + i);
        _mm512_mask_storeu_ps(out + i, m, _mm512_sqrt_ps(_mm512_add_ps(_mm512_add_ps(_mm512_mul_ps(v, v), y16), k16)));
    }
}

// The 32-bit pairs of channels first and first + 1 of n (up to 16) pixels
// from pulse p: the first value in the low half, the second in the high.
template <uint32_t Channels, bool Tail>
LIREX_AVX512_BLOCK __m512i pixel_pairs(const uint16_t* line, uint32_t first, uint32_t p, uint32_t n)
{
    if constexpr (Channels == 2) {
        return load16<Tail>(line + 2 * p, n);
    } else {
        // Each pixel is two 32-bit pairs; pick pair 0 or 1 of sixteen.
        const __m512i v0 = load16<Tail>(line + 4 * p, 2 * n);
        const __m512i v1 = load16<Tail>(line + 4 * p + 32, n > 8 ? 2 * n - 16 : 0);
        const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
        return _mm512_permutex2var_epi32(v0, first == 0 ? even : _mm512_add_epi32(even, _mm512_set1_epi32(1)), v1);
    }
}

LIREX_AVX512_BLOCK __m512i low_halves(__m512i pairs) { return _mm512_and_si512(pairs, _mm512_set1_epi32(0xFFFF)); }
LIREX_AVX512_BLOCK __m512i high_halves(__m512i pairs) { return _mm512_srli_epi32(pairs, 16); }

// How one raw line's ranges are corrected by vector rule, set up once per
// line: the table, or the grid's spread bounds and cells of the line.
struct LineCorrection {
    CorrectionPlan::Method method;
    const float* table;
    const CorrectionPlan* plan;
    const uint16_t* bounds[7];
    uint16_t base;
};

// The rule for one raw line: the vector rule covers every pixel of a table
// whose values keep the subtraction inside the 32-bit range, and every
// pixel of a grid line none of whose cells saturates. Method None: the
// line needs the scalar rule (or, without a plan, no correction). Set
// field by field: a copy of the whole would cost more than the fields.
LIREX_AVX512_BLOCK void set_correction(LineCorrection& c, const CorrectionPlan* plan, uint32_t raw_line)
{
    c.method = CorrectionPlan::Method::None;
    c.plan = plan;
    c.table = nullptr;
    c.base = 0;
    if (plan == nullptr) {
        return;
    }
    if (plan->method() == CorrectionPlan::Method::Table && plan->table_in_range()) {
        c.method = CorrectionPlan::Method::Table;
        c.table = plan->table();
    } else if (plan->method() == CorrectionPlan::Method::Grid && plan->line_bounds(raw_line, 0) != nullptr) {
        c.method = CorrectionPlan::Method::Grid;
        for (uint32_t s = 0; s < 7; ++s) {
            c.bounds[s] = plan->line_bounds(raw_line, s);
        }
        c.base = plan->row_base(raw_line);
    }
}

// Four table values of the four 32-bit indices of `index`, by scalar
// loads from the indices moved out two at a time.
LIREX_AVX512_BLOCK __m128 table_quarter(const float* table, __m128i index)
{
    const auto i0 = static_cast<uint64_t>(_mm_cvtsi128_si64(index));
    const auto i1 = static_cast<uint64_t>(_mm_extract_epi64(index, 1));
    return _mm_setr_ps(table[static_cast<uint32_t>(i0)], table[i0 >> 32], table[static_cast<uint32_t>(i1)], table[i1 >> 32]);
}

// The table values of sixteen intensities; intensities past the table
// read its final zero. Scalar loads: on the processors this set was
// measured on they cost less than a sixteen-lane gather, two eight-lane
// or four four-lane ones, or a scalar pass over the line's values before
// the vector pass.
LIREX_AVX512_BLOCK __m512 table_values(const float* table, __m512i intensity)
{
    const __m512i index = _mm512_min_epu32(intensity, _mm512_set1_epi32(CorrectionPlan::kTableEntries - 1));
    const __m256i low = _mm512_castsi512_si256(index);
    const __m256i high = _mm512_extracti64x4_epi64(index, 1);
    const __m256 t0 = _mm256_set_m128(table_quarter(table, _mm256_extracti128_si256(low, 1)),
                                      table_quarter(table, _mm256_castsi256_si128(low)));
    const __m256 t1 = _mm256_set_m128(table_quarter(table, _mm256_extracti128_si256(high, 1)),
                                      table_quarter(table, _mm256_castsi256_si128(high)));
    return _mm512_insertf32x8(_mm512_castps256_ps512(t0), t1, 1);
}

// -1 in the 16-bit lanes of n (up to 16) sign-flipped intensities greater
// than their spread bounds at `bound`, else 0.
template <bool Tail>
LIREX_AVX512_BLOCK __m256i passes(__m256i flipped, const uint16_t* bound, uint32_t n)
{
    return _mm256_cmpgt_epi16(flipped, Tail ? _mm256_maskz_loadu_epi16(first_lanes(n), bound)
                                            : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bound)));
}

// The counted corrections of grid cell `index`, in the low eight lanes.
LIREX_AVX512_BLOCK __m256i cell_corrections(const CorrectionPlan& plan, uint16_t index)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.cell(index).counted_correction));
}

// The grid corrections of n (up to 16) pulses from pulse p. Each lane's
// slice counts the spread bounds its intensity passes; its correction is
// the slice's in the lane's cell. From a multiple of sixteen (Aligned) the
// first eight lanes are in one cell and the others in the next; from any
// other pulse the lanes reach up to three cells.
template <bool Tail, bool Aligned>
LIREX_AVX512_BLOCK __m512i grid_corrections(const LineCorrection& c, uint32_t p, uint32_t n, __m512i intensity)
{
    const __m256i flipped =
        _mm256_xor_si256(_mm512_cvtepi32_epi16(intensity), _mm256_set1_epi16(static_cast<int16_t>(0x8000)));
    // Each compare gives -1 where the intensity passes the bound; summed as
    // a tree, not one after the other, and negated.
    const auto passed = [&](uint32_t s) LIREX_AVX512_LAMBDA { return passes<Tail>(flipped, c.bounds[s] + p, n); };
    const __m256i low = _mm256_add_epi16(_mm256_add_epi16(passed(0), passed(1)), _mm256_add_epi16(passed(2), passed(3)));
    const __m256i high = _mm256_add_epi16(_mm256_add_epi16(passed(4), passed(5)), passed(6));
    const __m512i slice = _mm512_cvtepu16_epi32(_mm256_sub_epi16(_mm256_setzero_si256(), _mm256_add_epi16(low, high)));
    const auto cell = static_cast<uint16_t>(c.base + p / CorrectionPlan::kCellWidth);
    const __m512i first = _mm512_castsi256_si512(cell_corrections(*c.plan, cell));
    if constexpr (Aligned) {
        // Lanes 8..15 read the second table of the two-table permute; a
        // tail of eight pulses or fewer has no later cell in the line.
        const __m512i index =
            _mm512_add_epi32(slice, _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 16, 16, 16, 16, 16));
        const __m512i second =
            Tail && n <= CorrectionPlan::kCellWidth
                ? first
                : _mm512_castsi256_si512(cell_corrections(*c.plan, static_cast<uint16_t>(cell + 1)));
        return _mm512_permutex2var_epi32(first, index, second);
    } else {
        // Lane j is in cell `cell` + (lead + j) / 8: the first two cells
        // fill the first table, the third the second. Cells past the last
        // lane are not read.
        const uint32_t lead = p % CorrectionPlan::kCellWidth;
        const uint32_t last = lead + n - 1;
        const __m512i which = _mm512_srli_epi32(_mm512_add_epi32(_mm512_set1_epi32(static_cast<int32_t>(lead)), lane_index()), 3);
        const __m512i index = _mm512_add_epi32(slice, _mm512_slli_epi32(which, 3));
        const __m512i pair =
            last >= 8 ? _mm512_inserti64x4(first, cell_corrections(*c.plan, static_cast<uint16_t>(cell + 1)), 1) : first;
        const __m512i third = last >= 16 ? _mm512_castsi256_si512(cell_corrections(*c.plan, static_cast<uint16_t>(cell + 2)))
                                         : first;
        return _mm512_permutex2var_epi32(pair, index, third);
    }
}

// Sixteen ranges from pulse p corrected by the line's rule (the grid's
// from a multiple of sixteen unless not Aligned).
template <CorrectionPlan::Method M, bool Tail, bool Aligned = true>
LIREX_AVX512_BLOCK __m512i corrected(const LineCorrection& c, uint32_t p, uint32_t n, __m512i range, __m512i intensity)
{
    if constexpr (M == CorrectionPlan::Method::Table) {
        return _mm512_cvttps_epi32(_mm512_sub_ps(_mm512_cvtepi32_ps(range), table_values(c.table, intensity)));
    } else if constexpr (M == CorrectionPlan::Method::Grid) {
        return _mm512_sub_epi32(range, grid_corrections<Tail, Aligned>(c, p, n, intensity));
    } else {
        return range;
    }
}

// Sixteen pixels from pulse p split, the ranges corrected by rule M, the
// ranges as sent kept where `sent` is not null.
template <uint32_t Channels, CorrectionPlan::Method M, bool Tail>
LIREX_AVX512_BLOCK void split_block(const uint16_t* line, uint32_t first, const LineCorrection& c, uint32_t p,
                                    uint32_t n, uint32_t* first_values, uint32_t* second_values, uint32_t* sent)
{
    const __m512i pairs = pixel_pairs<Channels, Tail>(line, first, p, n);
    const __m512i range = low_halves(pairs);
    const __m512i intensity = high_halves(pairs);
    store16<Tail>(second_values + p, intensity, n);
    if (sent != nullptr) {
        store16<Tail>(sent + p, range, n);
    }
    store16<Tail>(first_values + p, corrected<M, Tail>(c, p, n, range, intensity), n);
}

template <uint32_t Channels, CorrectionPlan::Method M>
LIREX_AVX512 void split_blocks(const uint16_t* line, uint32_t pulses, uint32_t first, const LineCorrection& c,
                               uint32_t* first_values, uint32_t* second_values, uint32_t* sent)
{
    uint32_t p = 0;
    for (; p + kLanes <= pulses; p += kLanes) {
        split_block<Channels, M, false>(line, first, c, p, kLanes, first_values, second_values, sent);
    }
    if (p < pulses) {
        split_block<Channels, M, true>(line, first, c, p, pulses - p, first_values, second_values, sent);
    }
}

LIREX_AVX512 void split_line(const uint16_t* line, uint32_t pulses, uint32_t channels, uint32_t first,
                             uint32_t* first_values, uint32_t* second_values)
{
    LineCorrection none;
    set_correction(none, nullptr, 0);
    if (channels == 2) {
        split_blocks<2, CorrectionPlan::Method::None>(line, pulses, first, none, first_values, second_values, nullptr);
        return;
    }
    if (channels == 4) {
        split_blocks<4, CorrectionPlan::Method::None>(line, pulses, first, none, first_values, second_values, nullptr);
        return;
    }
    for (uint32_t p = 0; p < pulses; ++p) {
        first_values[p] = line[p * channels + first];
        second_values[p] = line[p * channels + first + 1];
    }
}

// Sixteen decoded ranges from pulse p corrected in place.
template <CorrectionPlan::Method M, bool Tail>
LIREX_AVX512_BLOCK void correct_block(const LineCorrection& c, uint32_t p, uint32_t n, const uint32_t* intensities,
                                      int32_t* ranges)
{
    const __m512i range = load16<Tail>(ranges + p, n);
    store16<Tail>(ranges + p, corrected<M, Tail>(c, p, n, range, load16<Tail>(intensities + p, n)), n);
}

template <CorrectionPlan::Method M>
LIREX_AVX512 void correct_blocks(const LineCorrection& c, uint32_t pulses, const uint32_t* intensities, int32_t* ranges)
{
    uint32_t p = 0;
    for (; p + kLanes <= pulses; p += kLanes) {
        correct_block<M, false>(c, p, kLanes, intensities, ranges);
    }
    if (p < pulses) {
        correct_block<M, true>(c, p, pulses - p, intensities, ranges);
    }
}

LIREX_AVX512 void correct_line(const CorrectionPlan& plan, uint32_t line, uint32_t pulses, const uint32_t* intensities,
                               int32_t* ranges)
{
    LineCorrection c;
    set_correction(c, &plan, line);
    if (c.method == CorrectionPlan::Method::Table) {
        correct_blocks<CorrectionPlan::Method::Table>(c, pulses, intensities, ranges);
        return;
    }
    if (c.method == CorrectionPlan::Method::Grid) {
        correct_blocks<CorrectionPlan::Method::Grid>(c, pulses, intensities, ranges);
        return;
    }
    for (uint32_t p = 0; p < pulses; ++p) {
        ranges[p] = plan.correct(line, p, intensities[p], ranges[p]);
    }
}

template <uint32_t Channels>
LIREX_AVX512 void split_correct_channels(const uint16_t* line, uint32_t pulses, uint32_t first, const LineCorrection& c,
                                         uint32_t* ranges, uint32_t* intensities, uint32_t* sent)
{
    if (c.method == CorrectionPlan::Method::Table) {
        split_blocks<Channels, CorrectionPlan::Method::Table>(line, pulses, first, c, ranges, intensities, sent);
    } else {
        split_blocks<Channels, CorrectionPlan::Method::Grid>(line, pulses, first, c, ranges, intensities, sent);
    }
}

LIREX_AVX512 void split_correct_line(const uint16_t* line, uint32_t pulses, uint32_t channels, uint32_t first,
                                     const CorrectionPlan& plan, uint32_t raw_line, uint32_t* ranges,
                                     uint32_t* intensities, uint32_t* sent)
{
    LineCorrection c;
    set_correction(c, &plan, raw_line);
    if (c.method != CorrectionPlan::Method::None && channels == 2) {
        split_correct_channels<2>(line, pulses, first, c, ranges, intensities, sent);
        return;
    }
    if (c.method != CorrectionPlan::Method::None && channels == 4) {
        split_correct_channels<4>(line, pulses, first, c, ranges, intensities, sent);
        return;
    }
    split_line(line, pulses, channels, first, ranges, intensities);
    if (sent != nullptr) {
        std::memcpy(sent, ranges, size_t{pulses} * sizeof(uint32_t));
    }
    for (uint32_t p = 0; p < pulses; ++p) {
        ranges[p] = static_cast<uint32_t>(plan.correct(raw_line, p, intensities[p], static_cast<int32_t>(ranges[p])));
    }
}

// Thirty-two pairs from pair i, or the first n of them.
template <bool Tail>
LIREX_AVX512_BLOCK void pairs_block(const uint16_t* raw, uint32_t i, uint32_t n, uint16_t* first, uint16_t* second)
{
    const __m512i v0 = load16<Tail>(raw + 2 * i, n);
    const __m512i v1 = load16<Tail>(raw + 2 * i + 32, n > kLanes ? n - kLanes : 0);
    const __m512i even = _mm512_set_epi16(62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32, 30, 28, 26, 24,
                                          22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i lo = _mm512_permutex2var_epi16(v0, even, v1);
    const __m512i hi = _mm512_permutex2var_epi16(v0, _mm512_add_epi16(even, _mm512_set1_epi16(1)), v1);
    if constexpr (Tail) {
        const auto m = static_cast<__mmask32>(n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u);
        _mm512_mask_storeu_epi16(first + i, m, lo);
        _mm512_mask_storeu_epi16(second + i, m, hi);
    } else {
        _mm512_storeu_si512(first + i, lo);
        _mm512_storeu_si512(second + i, hi);
    }
}

LIREX_AVX512 void split_pairs(const uint16_t* raw, uint32_t n, uint16_t* first, uint16_t* second)
{
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) {
        pairs_block<false>(raw, i, 32, first, second);
    }
    if (i < n) {
        pairs_block<true>(raw, i, n - i, first, second);
    }
}

// n (up to 16) values of one line in output order from output pulse p:
// from the far end when reversed.
template <bool Tail>
LIREX_AVX512_BLOCK __m512i line_block(const uint32_t* src, uint32_t pulses, uint32_t p, uint32_t n, bool reversed)
{
    if (!reversed) {
        return load16<Tail>(src + p, n);
    }
    // Output pulses p..p+n-1 are source pulses pulses-p-n..pulses-p-1,
    // taken last first.
    const __m512i v = load16<Tail>(src + pulses - p - n, n);
    return _mm512_permutexvar_epi32(_mm512_sub_epi32(_mm512_set1_epi32(static_cast<int32_t>(n - 1)), lane_index()), v);
}

// Output columns of pulses p..p+n-1 of the A lines.
template <uint32_t A, bool Tail>
LIREX_AVX512_BLOCK void place_block(const uint32_t* const* lines, uint32_t pulses, uint32_t reversed, uint32_t p,
                                    uint32_t n, uint32_t* row)
{
    uint32_t* at = row + A * p;
    const __m512i b0 = line_block<Tail>(lines[0], pulses, p, n, (reversed & 1u) != 0);
    if constexpr (A == 1) {
        store_part<Tail>(at, 0, b0, n);
    } else if constexpr (A == 2) {
        const __m512i b1 = line_block<Tail>(lines[1], pulses, p, n, (reversed & 2u) != 0);
        store_part<Tail>(at, 0, interleave_low(b0, b1), 2 * n);
        store_part<Tail>(at, 1, interleave_high(b0, b1), 2 * n);
    } else {
        const __m512i b1 = line_block<Tail>(lines[1], pulses, p, n, (reversed & 2u) != 0);
        const __m512i b2 = line_block<Tail>(lines[2], pulses, p, n, (reversed & 4u) != 0);
        const __m512i b3 = line_block<Tail>(lines[3], pulses, p, n, (reversed & 8u) != 0);
        __m512i o0, o1, o2, o3;
        weave4(b0, b1, b2, b3, o0, o1, o2, o3);
        store_part<Tail>(at, 0, o0, 4 * n);
        store_part<Tail>(at, 1, o1, 4 * n);
        store_part<Tail>(at, 2, o2, 4 * n);
        store_part<Tail>(at, 3, o3, 4 * n);
    }
}

template <uint32_t A>
LIREX_AVX512 void place_rows_of(const uint32_t* const* lines, uint32_t pulses, uint32_t reversed, uint32_t* row)
{
    uint32_t p = 0;
    for (; p + kLanes <= pulses; p += kLanes) {
        place_block<A, false>(lines, pulses, reversed, p, kLanes, row);
    }
    if (p < pulses) {
        place_block<A, true>(lines, pulses, reversed, p, pulses - p, row);
    }
}

LIREX_AVX512 void place_row(const uint32_t* const* lines, uint32_t a, uint32_t pulses, uint32_t reversed, uint32_t* row)
{
    switch (a) {
    case 1:
        if ((reversed & 1u) == 0) {
            std::memcpy(row, lines[0], size_t{pulses} * sizeof(uint32_t));
        } else {
            place_rows_of<1>(lines, pulses, reversed, row);
        }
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
    portable_frame_kernels().place_row(lines, a, pulses, reversed, row);
}

// The reversal of the first n lanes of v.
LIREX_AVX512_BLOCK __m512i reversed_lanes(__m512i v, uint32_t n)
{
    return _mm512_permutexvar_epi32(_mm512_sub_epi32(_mm512_set1_epi32(static_cast<int32_t>(n - 1)), lane_index()), v);
}

// The A vectors of one value of output pulses p..p+n-1 woven into a row.
template <uint32_t A, bool Tail>
LIREX_AVX512_BLOCK void store_woven(const __m512i* v, uint32_t p, uint32_t n, uint32_t* row)
{
    uint32_t* at = row + A * p;
    if constexpr (A == 1) {
        store_part<Tail>(at, 0, v[0], n);
    } else if constexpr (A == 2) {
        store_part<Tail>(at, 0, interleave_low(v[0], v[1]), 2 * n);
        store_part<Tail>(at, 1, interleave_high(v[0], v[1]), 2 * n);
    } else {
        __m512i o0, o1, o2, o3;
        weave4(v[0], v[1], v[2], v[3], o0, o1, o2, o3);
        store_part<Tail>(at, 0, o0, 4 * n);
        store_part<Tail>(at, 1, o1, 4 * n);
        store_part<Tail>(at, 2, o2, 4 * n);
        store_part<Tail>(at, 3, o3, 4 * n);
    }
}

// The ranges (corrected by rule M), the intensities and, where sent_row is
// not null, the ranges as sent of output pulses p..p+n-1 of the A lines,
// woven into their rows. A reversed line's values come from its far end,
// corrected at their own pulses before they turn.
template <uint32_t Channels, uint32_t A, CorrectionPlan::Method M, bool Tail>
LIREX_AVX512_BLOCK void split_place_block(const uint16_t* const* lines, uint32_t pulses, uint32_t first,
                                          uint32_t reversed, const LineCorrection* c, uint32_t p, uint32_t n,
                                          uint32_t* first_row, uint32_t* second_row, uint32_t* sent_row)
{
    __m512i range[A], intensity[A], sent[A];
#pragma GCC unroll 4
    for (uint32_t q = 0; q < A; ++q) {
        const bool turned = (reversed >> q & 1u) != 0;
        const uint32_t at = turned ? pulses - p - n : p;
        const __m512i pairs = pixel_pairs<Channels, Tail>(lines[q], first, at, n);
        intensity[q] = high_halves(pairs);
        sent[q] = low_halves(pairs);
        if (turned) {
            range[q] = reversed_lanes(corrected<M, Tail, false>(c[q], at, n, sent[q], intensity[q]), n);
            intensity[q] = reversed_lanes(intensity[q], n);
            sent[q] = reversed_lanes(sent[q], n);
        } else {
            range[q] = corrected<M, Tail>(c[q], at, n, sent[q], intensity[q]);
        }
    }
    store_woven<A, Tail>(range, p, n, first_row);
    store_woven<A, Tail>(intensity, p, n, second_row);
    if (sent_row != nullptr) {
        store_woven<A, Tail>(sent, p, n, sent_row);
    }
}

template <uint32_t Channels, uint32_t A, CorrectionPlan::Method M>
LIREX_AVX512 void split_place_blocks(const uint16_t* const* lines, uint32_t pulses, uint32_t first, uint32_t reversed,
                                     const LineCorrection* c, uint32_t* first_row, uint32_t* second_row,
                                     uint32_t* sent_row)
{
    uint32_t p = 0;
    for (; p + kLanes <= pulses; p += kLanes) {
        split_place_block<Channels, A, M, false>(lines, pulses, first, reversed, c, p, kLanes, first_row, second_row,
                                                 sent_row);
    }
    if (p < pulses) {
        split_place_block<Channels, A, M, true>(lines, pulses, first, reversed, c, p, pulses - p, first_row, second_row,
                                                sent_row);
    }
}

template <uint32_t Channels, CorrectionPlan::Method M>
LIREX_AVX512 bool split_place_lines(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint32_t first,
                                    uint32_t reversed, const LineCorrection* c, uint32_t* first_row,
                                    uint32_t* second_row, uint32_t* sent_row)
{
    switch (a) {
    case 1:
        split_place_blocks<Channels, 1, M>(lines, pulses, first, reversed, c, first_row, second_row, sent_row);
        return true;
    case 2:
        split_place_blocks<Channels, 2, M>(lines, pulses, first, reversed, c, first_row, second_row, sent_row);
        return true;
    case 4:
        split_place_blocks<Channels, 4, M>(lines, pulses, first, reversed, c, first_row, second_row, sent_row);
        return true;
    default:
        return false;
    }
}

template <CorrectionPlan::Method M>
LIREX_AVX512 bool split_place_channels(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint32_t channels,
                                       uint32_t first, uint32_t reversed, const LineCorrection* c, uint32_t* first_row,
                                       uint32_t* second_row, uint32_t* sent_row)
{
    if (channels == 2) {
        return split_place_lines<2, M>(lines, a, pulses, first, reversed, c, first_row, second_row, sent_row);
    }
    if (channels == 4) {
        return split_place_lines<4, M>(lines, a, pulses, first, reversed, c, first_row, second_row, sent_row);
    }
    return false;
}

LIREX_AVX512 void split_place_row(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint32_t channels,
                                  uint32_t first, uint32_t reversed, const CorrectionPlan* plan, uint32_t first_line,
                                  uint32_t* first_row, uint32_t* second_row, uint32_t* sent_row)
{
    // One rule for every line of the row, else the lines are staged.
    LineCorrection c[4];
    CorrectionPlan::Method method = CorrectionPlan::Method::None;
    bool vector = a <= 4;
    for (uint32_t q = 0; q < a && q < 4; ++q) {
        set_correction(c[q], plan, first_line + q);
        method = c[q].method;
        vector = vector && (plan == nullptr || method != CorrectionPlan::Method::None);
    }
    bool done = false;
    if (vector && plan == nullptr) {
        done = split_place_channels<CorrectionPlan::Method::None>(lines, a, pulses, channels, first, reversed, c,
                                                                  first_row, second_row, sent_row);
    } else if (vector && method == CorrectionPlan::Method::Table) {
        done = split_place_channels<CorrectionPlan::Method::Table>(lines, a, pulses, channels, first, reversed, c,
                                                                   first_row, second_row, sent_row);
    } else if (vector && method == CorrectionPlan::Method::Grid) {
        done = split_place_channels<CorrectionPlan::Method::Grid>(lines, a, pulses, channels, first, reversed, c,
                                                                  first_row, second_row, sent_row);
    }
    if (!done) {
        split_place_row_staged(kAvx512, lines, a, pulses, channels, first, reversed, plan, first_line, first_row,
                               second_row, sent_row);
    }
}

LIREX_AVX512 void place_pixels(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint16_t* row)
{
    // A pixel's two values move as one 32-bit unit; the vector loads and
    // stores read and write them as bytes.
    const uint32_t* units[4] = {};
    for (uint32_t q = 0; q < a && q < 4; ++q) {
        units[q] = reinterpret_cast<const uint32_t*>(lines[q]);
    }
    auto* out = reinterpret_cast<uint32_t*>(row);
    switch (a) {
    case 1:
        std::memcpy(row, lines[0], size_t{pulses} * 4);
        return;
    case 2:
        place_rows_of<2>(units, pulses, 0, out);
        return;
    case 4:
        place_rows_of<4>(units, pulses, 0, out);
        return;
    default:
        break;
    }
    for (uint32_t q = 0; q < a; ++q) {
        for (uint32_t k = 0; k < pulses; ++k) {
            std::memcpy(row + 2 * (q + size_t{k} * a), lines[q] + 2 * size_t{k}, 4);
        }
    }
}

// (1 - d / ref) x 221.81 after the clamp, as z_value does it.
LIREX_AVX512_BLOCK __m512 z_values(__m512 d, __m512 ref, bool clamp)
{
    if (clamp) {
        d = _mm512_min_ps(_mm512_sub_ps(ref, _mm512_set1_ps(TofGeometry::kClampOffset)), d);
    }
    return _mm512_mul_ps(_mm512_sub_ps(_mm512_set1_ps(1.0f), _mm512_div_ps(d, ref)), _mm512_set1_ps(TofGeometry::kZScale));
}

LIREX_AVX512_BLOCK __m512 scaled_intensity(__m512i intensities)
{
    const __m512 v = _mm512_cvtepi32_ps(intensities);
    return _mm512_mul_ps(_mm512_mul_ps(v, _mm512_set1_ps(TofGeometry::kIntensityScale)),
                         _mm512_set1_ps(TofGeometry::kIntensityRange));
}

// Where a row's values come from: the raw pixels as they are, the raw
// pixels with their ranges corrected by the table or by the grid of one
// raw line, or the decoded arrays.
enum class Source { Pixels, PixelsTable, PixelsGrid, Arrays };

// The ranges, the ranges as sent and the intensities of pulses p..p+n-1.
template <Source S, bool Tail>
LIREX_AVX512_BLOCK void line_values(const PointLine& in, const LineCorrection& c, uint32_t p, uint32_t n,
                                    __m512i& ranges, __m512i& sent, __m512i& intensities)
{
    if constexpr (S == Source::Arrays) {
        ranges = load16<Tail>(in.ranges + p, n);
        sent = load16<Tail>(in.raw_ranges + p, n);
        intensities = load16<Tail>(in.intensities + p, n);
    } else {
        const __m512i v = load16<Tail>(in.pixels + 2 * p, n);
        sent = low_halves(v);
        intensities = high_halves(v);
        if constexpr (S == Source::PixelsTable) {
            ranges = corrected<CorrectionPlan::Method::Table, Tail>(c, p, n, sent, intensities);
        } else if constexpr (S == Source::PixelsGrid) {
            ranges = corrected<CorrectionPlan::Method::Grid, Tail>(c, p, n, sent, intensities);
        } else {
            ranges = sent;
        }
    }
}

// Sixteen records (or the first n) of x, y, z and intensity lanes, 16
// bytes each from `at`.
template <bool Tail>
LIREX_AVX512_BLOCK void store_records(__m512i x, __m512i y, __m512i z, __m512i w, uint32_t n, unsigned char* at)
{
    __m512i o0, o1, o2, o3;
    weave4(x, y, z, w, o0, o1, o2, o3);
    auto* values = reinterpret_cast<uint32_t*>(at);
    store_part<Tail>(values, 0, o0, 4 * n);
    store_part<Tail>(values, 1, o1, 4 * n);
    store_part<Tail>(values, 2, o2, 4 * n);
    store_part<Tail>(values, 3, o3, 4 * n);
}

// The records of pulses p..p+n-1, all of whose columns have a reference.
template <Source S, bool Tail>
LIREX_AVX512_BLOCK void record_block(const PointLine& in, const LineCorrection& c, uint32_t p, uint32_t n,
                                     unsigned char* row)
{
    __m512i ranges, sent, intensities;
    line_values<S, Tail>(in, c, p, n, ranges, sent, intensities);
    const uint32_t column = in.first_column + p;
    const __m512 ref = load16f<Tail>(in.reference_row + column, n);
    const __m512 f = z_values(_mm512_cvtepi32_ps(ranges), ref, in.clamp);
    // Saturate as the scalar truncation does; below the range the
    // conversion already gives the lowest value.
    const __m512i z = _mm512_mask_mov_epi32(_mm512_cvttps_epi32(f), _mm512_cmp_ps_mask(f, _mm512_set1_ps(2147483648.0f), _CMP_GE_OQ),
                                            _mm512_set1_epi32(std::numeric_limits<int32_t>::max()));
    const __m512i w = _mm512_cvttps_epi32(scaled_intensity(intensities));
    const __m512i x = load16<Tail>(in.point_x + column, n);
    store_records<Tail>(x, _mm512_set1_epi32(in.point_y), z, w, n, row + size_t{column} * 16);
}

// The metric points of pulses p..p+n-1, all of whose columns have a
// reference.
template <Source S, bool Tail>
LIREX_AVX512_BLOCK void metric_block(const PointLine& in, const LineCorrection& c, uint32_t p, uint32_t n,
                                     unsigned char* row)
{
    __m512i ranges, sent, intensities;
    line_values<S, Tail>(in, c, p, n, ranges, sent, intensities);
    const __m512 unit = _mm512_set1_ps(in.metres_per_unit);
    const __m512 nan = _mm512_set1_ps(std::numeric_limits<float>::quiet_NaN());
    const uint32_t column = in.first_column + p;
    const __m512 ref = load16f<Tail>(in.reference_row + column, n);
    const __m512 z = _mm512_mul_ps(z_values(_mm512_cvtepi32_ps(ranges), ref, in.clamp), unit);
    const __m512 x = _mm512_mul_ps(load16f<Tail>(in.pulse_x + column, n), unit);
    const __m512 y = _mm512_set1_ps(in.line_y * in.metres_per_unit);
    // Invalid: the module measured no range, or the correction put it at
    // or behind the module.
    const __mmask16 invalid = _mm512_cmpeq_epi32_mask(sent, _mm512_setzero_si512()) |
                              _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(1), ranges);
    store_records<Tail>(_mm512_castps_si512(_mm512_mask_mov_ps(x, invalid, nan)),
                        _mm512_castps_si512(_mm512_mask_mov_ps(y, invalid, nan)),
                        _mm512_castps_si512(_mm512_mask_mov_ps(z, invalid, nan)),
                        _mm512_castps_si512(scaled_intensity(intensities)), n, row + size_t{column} * 16);
}

template <Source S, template <Source, bool> class Block>
LIREX_AVX512 void vector_points(const PointLine& in, const LineCorrection& c, unsigned char* row)
{
    uint32_t p = 0;
    for (; p + kLanes <= in.pulses; p += kLanes) {
        Block<S, false>::run(in, c, p, kLanes, row);
    }
    if (p < in.pulses) {
        Block<S, true>::run(in, c, p, in.pulses - p, row);
    }
}

template <Source S, bool Tail>
struct Records {
    LIREX_AVX512_BLOCK static void run(const PointLine& in, const LineCorrection& c, uint32_t p, uint32_t n,
                                       unsigned char* row)
    {
        record_block<S, Tail>(in, c, p, n, row);
    }
};
template <Source S, bool Tail>
struct Metric {
    LIREX_AVX512_BLOCK static void run(const PointLine& in, const LineCorrection& c, uint32_t p, uint32_t n,
                                       unsigned char* row)
    {
        metric_block<S, Tail>(in, c, p, n, row);
    }
};

// Vector blocks for a row whose columns all have a reference, one column
// per pulse; true when they wrote the row, false when the portable rule
// has to.
template <template <Source, bool> class Block>
LIREX_AVX512 bool vector_row(const PointLine& in, unsigned char* row)
{
    if (in.step != 1 || in.reference_row == nullptr || in.first_column + in.pulses > in.reference_width) {
        return false;
    }
    if (in.pixels == nullptr) {
        LineCorrection none;
        set_correction(none, nullptr, 0);
        vector_points<Source::Arrays, Block>(in, none, row);
        return true;
    }
    if (in.plan == nullptr) {
        LineCorrection none;
        set_correction(none, nullptr, 0);
        vector_points<Source::Pixels, Block>(in, none, row);
        return true;
    }
    LineCorrection c;
    set_correction(c, in.plan, in.raw_line);
    if (c.method == CorrectionPlan::Method::Table) {
        vector_points<Source::PixelsTable, Block>(in, c, row);
        return true;
    }
    if (c.method == CorrectionPlan::Method::Grid) {
        vector_points<Source::PixelsGrid, Block>(in, c, row);
        return true;
    }
    return false;
}

LIREX_AVX512 void point_records(const PointLine& in, unsigned char* row)
{
    if (!vector_row<Records>(in, row)) {
        portable_frame_kernels().point_records(in, row);
    }
}

LIREX_AVX512 void metric_points(const PointLine& in, unsigned char* row)
{
    if (!vector_row<Metric>(in, row)) {
        portable_frame_kernels().metric_points(in, row);
    }
}

const FrameKernels kAvx512{
    "avx512",  reference_row,   split_line,   split_correct_line, split_pairs,   correct_line,
    place_row, split_place_row, place_pixels, point_records,      metric_points,
};

}  // namespace

const FrameKernels* avx512_frame_kernels()
{
    __builtin_cpu_init();
    const bool usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return usable ? &kAvx512 : nullptr;
}

}  // namespace krel::toflib

#else

namespace krel::toflib {
const FrameKernels* avx512_frame_kernels() { return nullptr; }
}  // namespace krel::toflib

#endif
