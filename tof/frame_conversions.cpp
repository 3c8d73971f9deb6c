#include "tof/frame_conversions.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KREL_TOF_SSE2 1
#endif

#include "tof/TofDepthCorrection.h"
#include "tof/TofGeometry.h"

namespace krel::toflib {
namespace {

struct PointRecord {
    int32_t x;
    int32_t y;
    int32_t z;
    uint32_t intensity;
};
static_assert(sizeof(PointRecord) == 16);

// Where a raw line's pixels land among the output records: the output row,
// the column of pulse 0 and the column step between pulses. Without
// software interleaving a raw line is a run of n_pulses records, so the a
// raw lines of one output row sit side by side.
struct LineSpan {
    uint32_t row;
    uint32_t first_column;
    uint32_t step;
};

LineSpan point_span(const FrameLayout& layout, bool sw_interleave, uint32_t line)
{
    const uint32_t a = layout.n_interleave;
    const uint32_t row = line >> (a / 2);
    const uint32_t phase = line & (a - 1);
    if (sw_interleave) {
        return {row, phase, a};
    }
    return {row, phase * layout.n_pulses, 1};
}

#if KREL_TOF_SSE2
// Four pixels of two 16-bit values as one 128-bit load: channel 0 in the
// low and channel 1 in the high half of each 32-bit lane.
inline __m128i load_pixels(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i low_values(__m128i v) { return _mm_and_si128(v, _mm_set1_epi32(0xFFFF)); }
inline __m128i high_values(__m128i v) { return _mm_srli_epi32(v, 16); }
inline void store(uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i reversed(__m128i v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3)); }
#endif

template <uint32_t Channels>
void spread_planes_fixed(uint32_t pixels, const uint16_t* __restrict raw, uint32_t* __restrict out)
{
#if KREL_TOF_SSE2
    if constexpr (Channels == 2) {
        uint32_t i = 0;
        for (; i + 4 <= pixels; i += 4) {
            const __m128i v = load_pixels(raw + 2 * i);
            store(out + i, low_values(v));
            store(out + pixels + i, high_values(v));
        }
        for (; i < pixels; ++i) {
            out[i] = raw[2 * i];
            out[pixels + i] = raw[2 * i + 1];
        }
        return;
    }
#endif
    for (uint32_t c = 0; c < Channels; ++c) {
        uint32_t* __restrict plane = out + c * pixels;
        for (uint32_t i = 0; i < pixels; ++i) {
            plane[i] = raw[i * Channels + c];
        }
    }
}

}  // namespace

void spread_planes(const FrameLayout& layout, const uint16_t* raw, uint32_t* out)
{
    const uint32_t pixels = uint32_t{layout.n_pulses} * layout.n_lines;
    if (layout.n_channels == 2) {
        spread_planes_fixed<2>(pixels, raw, out);
    } else if (layout.n_channels == 4) {
        spread_planes_fixed<4>(pixels, raw, out);
    } else {
        for (uint32_t c = 0; c < layout.n_channels; ++c) {
            for (uint32_t i = 0; i < pixels; ++i) {
                out[c * pixels + i] = raw[i * layout.n_channels + c];
            }
        }
    }
}

namespace {

void spread_interleaved_plain(const FrameLayout& layout, bool reverse, const uint16_t* raw, uint32_t* out)
{
    const uint32_t pulses = layout.n_pulses;
    const uint32_t channels = layout.n_channels;
    const uint32_t pixels = layout.n_pixels;
    const uint32_t a = layout.n_interleave;
    for (uint32_t line = 0; line < layout.n_lines; ++line) {
        const uint16_t* src = raw + size_t{line} * pulses * channels;
        const uint32_t start = interleaved_index(layout, line, 0, reverse);
        const bool reversed = reverse && (line & 1u) != 0;
        for (uint32_t c = 0; c < channels; ++c) {
            uint32_t* __restrict plane = out + c * pixels;
            if (reversed) {
                // Pulse 0 lands at the far end of the row, then steps back.
                for (uint32_t p = 0; p < pulses; ++p) {
                    plane[start - p * a] = src[p * channels + c];
                }
            } else {
                for (uint32_t p = 0; p < pulses; ++p) {
                    plane[start + p * a] = src[p * channels + c];
                }
            }
        }
    }
}

#if KREL_TOF_SSE2
// Writes the a lines' blocks of four values column by column: a transpose
// of an a x 4 block into 4 * a consecutive output values.
template <uint32_t A>
inline void store_interleaved(uint32_t* at, __m128i b0, __m128i b1, __m128i b2, __m128i b3)
{
    if constexpr (A == 1) {
        store(at, b0);
    } else if constexpr (A == 2) {
        store(at, _mm_unpacklo_epi32(b0, b1));
        store(at + 4, _mm_unpackhi_epi32(b0, b1));
    } else {
        const __m128i t0 = _mm_unpacklo_epi32(b0, b1);  // a0 b0 a1 b1
        const __m128i t1 = _mm_unpacklo_epi32(b2, b3);  // c0 d0 c1 d1
        const __m128i t2 = _mm_unpackhi_epi32(b0, b1);  // a2 b2 a3 b3
        const __m128i t3 = _mm_unpackhi_epi32(b2, b3);  // c2 d2 c3 d3
        store(at, _mm_unpacklo_epi64(t0, t1));
        store(at + 4, _mm_unpackhi_epi64(t0, t1));
        store(at + 8, _mm_unpacklo_epi64(t2, t3));
        store(at + 12, _mm_unpackhi_epi64(t2, t3));
    }
}

// Pulses p..p+3 of one raw line in output order: ranges and intensities.
template <bool Flipped>
inline void load_block(const uint16_t* line, uint32_t pulses, uint32_t p, __m128i& ranges, __m128i& intensities)
{
    const __m128i v = load_pixels(line + 2 * (Flipped ? pulses - 4 - p : p));
    ranges = Flipped ? reversed(low_values(v)) : low_values(v);
    intensities = Flipped ? reversed(high_values(v)) : high_values(v);
}

template <bool Flipped>
void spread_line_sse2(const uint16_t* line, uint32_t pulses, uint32_t* range_row, uint32_t* intensity_row)
{
    for (uint32_t p = 0; p + 4 <= pulses; p += 4) {
        __m128i r, i;
        load_block<Flipped>(line, pulses, p, r, i);
        store(range_row + p, r);
        store(intensity_row + p, i);
    }
}

// One output row of a two-channel frame from its A raw lines, four pulses
// of every line at a time. The even lines of a row are never reversed; with
// `Reverse` the odd ones are read from their far end.
template <uint32_t A, bool Reverse>
void spread_row_sse2(const FrameLayout& layout, uint32_t row, const uint16_t* raw, uint32_t* out)
{
    const uint32_t pulses = layout.n_pulses;
    const uint32_t first_line = row * A;
    const size_t line_values = size_t{pulses} * 2;
    const uint16_t* l0 = raw + first_line * line_values;
    uint32_t* range_row = out + row * layout.n_pulses_effective;
    uint32_t* intensity_row = range_row + layout.n_pixels;
    if constexpr (A == 1) {
        // A single line per row: odd rows are odd lines.
        if (Reverse && (first_line & 1u) != 0) {
            spread_line_sse2<true>(l0, pulses, range_row, intensity_row);
        } else {
            spread_line_sse2<false>(l0, pulses, range_row, intensity_row);
        }
    } else {
        for (uint32_t p = 0; p + 4 <= pulses; p += 4) {
            __m128i r0, i0, r1, i1, r2 = _mm_setzero_si128(), i2 = r2, r3 = r2, i3 = r2;
            load_block<false>(l0, pulses, p, r0, i0);
            load_block<Reverse>(l0 + line_values, pulses, p, r1, i1);
            if constexpr (A == 4) {
                load_block<false>(l0 + 2 * line_values, pulses, p, r2, i2);
                load_block<Reverse>(l0 + 3 * line_values, pulses, p, r3, i3);
            }
            store_interleaved<A>(range_row + p * A, r0, r1, r2, r3);
            store_interleaved<A>(intensity_row + p * A, i0, i1, i2, i3);
        }
    }
}

template <bool Reverse>
void spread_rows_sse2(const FrameLayout& layout, const uint16_t* raw, uint32_t* out)
{
    for (uint32_t row = 0; row < layout.n_lines_effective; ++row) {
        switch (layout.n_interleave) {
        case 1:
            spread_row_sse2<1, Reverse>(layout, row, raw, out);
            break;
        case 2:
            spread_row_sse2<2, Reverse>(layout, row, raw, out);
            break;
        default:
            spread_row_sse2<4, Reverse>(layout, row, raw, out);
            break;
        }
    }
}

void spread_interleaved_sse2(const FrameLayout& layout, bool reverse, const uint16_t* raw, uint32_t* out)
{
    if (reverse) {
        spread_rows_sse2<true>(layout, raw, out);
    } else {
        spread_rows_sse2<false>(layout, raw, out);
    }
}
#endif

}  // namespace

void spread_planes_interleaved(const FrameLayout& layout, bool reverse, const uint16_t* raw, uint32_t* out)
{
#if KREL_TOF_SSE2
    // Rows of whole four-pulse blocks go through the vector path.
    const uint32_t a = layout.n_interleave;
    if (layout.n_channels == 2 && layout.n_pulses % 4 == 0 && (a == 1 || a == 2 || a == 4) &&
        layout.n_lines % a == 0) {
        spread_interleaved_sse2(layout, reverse, raw, out);
        return;
    }
#endif
    spread_interleaved_plain(layout, reverse, raw, out);
}

void correct_planes(const FrameLayout& layout, bool interleaved, bool reverse,
                    const TofDepthCorrection& correction, uint32_t* out)
{
    const uint32_t pixels = layout.n_pixels;
    for (uint32_t line = 0; line < layout.n_lines; ++line) {
        for (uint32_t pulse = 0; pulse < layout.n_pulses; ++pulse) {
            const uint32_t index = interleaved ? interleaved_index(layout, line, pulse, reverse)
                                               : line * layout.n_pulses + pulse;
            for (uint32_t c = 0; c + 1 < layout.n_channels; c += 2) {
                int32_t range = static_cast<int32_t>(out[c * pixels + index]);
                correction.correct(static_cast<uint16_t>(line), static_cast<uint16_t>(pulse),
                                   out[(c + 1) * pixels + index], range);
                out[c * pixels + index] = static_cast<uint32_t>(range);
            }
        }
    }
}

void widen_raw(const FrameLayout& layout, const uint16_t* __restrict raw, uint32_t* __restrict out)
{
    const uint32_t samples = uint32_t{layout.n_lines} * layout.n_channels * layout.n_pulses;
    uint32_t i = 0;
#if KREL_TOF_SSE2
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= samples; i += 8) {
        const __m128i v = load_pixels(raw + i);
        store(out + i, _mm_unpacklo_epi16(v, zero));
        store(out + i + 4, _mm_unpackhi_epi16(v, zero));
    }
#endif
    for (; i < samples; ++i) {
        out[i] = raw[i];
    }
}

void split_pairs(const FrameLayout& layout, const uint16_t* __restrict raw, uint16_t* __restrict first,
                 uint16_t* __restrict second)
{
    const uint32_t pixels = uint32_t{layout.n_lines_effective} * layout.n_pulses_effective;
    uint32_t i = 0;
#if KREL_TOF_SSE2
    // Sign-extending each half before the signed pack keeps its 16 bits.
    for (; i + 8 <= pixels; i += 8) {
        const __m128i v0 = load_pixels(raw + 2 * i);
        const __m128i v1 = load_pixels(raw + 2 * i + 8);
        const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v0, 16), 16),
                                           _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16));
        const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(v0, 16), _mm_srai_epi32(v1, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(first + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(second + i), hi);
    }
#endif
    for (; i < pixels; ++i) {
        first[i] = raw[2 * i];
        second[i] = raw[2 * i + 1];
    }
}

namespace {

#if KREL_TOF_SSE2
inline __m128 load_strided(const float* p, uint32_t step)
{
    return step == 1 ? _mm_loadu_ps(p) : _mm_setr_ps(p[0], p[step], p[2 * step], p[3 * step]);
}
inline __m128i load_strided(const int32_t* p, uint32_t step)
{
    return step == 1 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
                     : _mm_setr_epi32(p[0], p[step], p[2 * step], p[3 * step]);
}

// Records of pulses p..p+3 of one two-channel raw line whose columns all
// have a reference: the same single-precision steps as the per-pixel rule,
// four lanes at a time.
inline void write_points_block(const uint16_t* src, const float* ref_at, const int32_t* x_at, uint32_t step,
                               __m128i y, bool clamp, unsigned char* record_at)
{
    const __m128i v = load_pixels(src);
    const __m128 range = _mm_cvtepi32_ps(low_values(v));
    const __m128 intensity = _mm_cvtepi32_ps(high_values(v));
    const __m128 ref = load_strided(ref_at, step);
    __m128 d = range;
    if (clamp) {
        d = _mm_min_ps(_mm_sub_ps(ref, _mm_set1_ps(-100.0f)), d);
    }
    const __m128i z = _mm_cvttps_epi32(
        _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(1.0f), _mm_div_ps(d, ref)), _mm_set1_ps(TofGeometry::kZScale)));
    const __m128i scaled = _mm_cvttps_epi32(_mm_mul_ps(_mm_mul_ps(intensity, _mm_set1_ps(TofGeometry::kIntensityScale)),
                                                       _mm_set1_ps(TofGeometry::kIntensityRange)));
    const __m128i x = load_strided(x_at, step);
    // Transpose x, y, z, intensity into four records.
    const __m128i xy_lo = _mm_unpacklo_epi32(x, y);
    const __m128i xy_hi = _mm_unpackhi_epi32(x, y);
    const __m128i zi_lo = _mm_unpacklo_epi32(z, scaled);
    const __m128i zi_hi = _mm_unpackhi_epi32(z, scaled);
    const size_t stride = size_t{step} * sizeof(PointRecord);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record_at), _mm_unpacklo_epi64(xy_lo, zi_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record_at + stride), _mm_unpackhi_epi64(xy_lo, zi_lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record_at + 2 * stride), _mm_unpacklo_epi64(xy_hi, zi_hi));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(record_at + 3 * stride), _mm_unpackhi_epi64(xy_hi, zi_hi));
}
#endif

}  // namespace

void write_points(const FrameLayout& layout, bool sw_interleave, const TofGeometry& geometry,
                  const TofDepthCorrection* correction, const uint16_t* raw, void* records)
{
    auto* out = static_cast<unsigned char*>(records);
    const uint32_t pulses = layout.n_pulses;
    const uint32_t channels = layout.n_channels;
    const uint32_t row_width = layout.n_pulses_effective;
    const bool clamp = geometry.clamp();
    for (uint32_t line = 0; line < layout.n_lines; ++line) {
        const LineSpan span = point_span(layout, sw_interleave, line);
        const uint16_t* src = raw + size_t{line} * pulses * channels;
        const float* ref_row = geometry.reference_row(span.row);
        // Columns past the geometry's own width have no reference (z 0).
        const uint32_t ref_width = ref_row != nullptr ? geometry.pulses() : 0;
        const int32_t y = geometry.point_y(span.row);
        unsigned char* row_out = out + size_t{span.row} * row_width * sizeof(PointRecord);
        uint32_t p = 0;
#if KREL_TOF_SSE2
        const bool all_referenced = pulses > 0 && span.first_column + (pulses - 1) * span.step < ref_width;
        if (correction == nullptr && channels == 2 && all_referenced) {
            const __m128i y4 = _mm_set1_epi32(y);
            const int32_t* x_row = geometry.point_x_table();
            for (; p + 4 <= pulses; p += 4) {
                const uint32_t column = span.first_column + p * span.step;
                write_points_block(src + 2 * p, ref_row + column, x_row + column, span.step, y4, clamp,
                                   row_out + size_t{column} * sizeof(PointRecord));
            }
        }
#endif
        for (; p < pulses; ++p) {
            const uint32_t column = span.first_column + p * span.step;
            int32_t d = src[p * channels];
            const uint16_t v = src[p * channels + 1];
            if (correction != nullptr) {
                correction->correct(static_cast<uint16_t>(line), static_cast<uint16_t>(p), v, d);
            }
            const float ref = column < ref_width ? ref_row[column] : 0.0f;
            const PointRecord record{geometry.point_x(column), y,
                                     TofGeometry::z_from_reference(static_cast<float>(d), ref, clamp),
                                     TofGeometry::intensity(v)};
            std::memcpy(row_out + size_t{column} * sizeof(PointRecord), &record, sizeof record);
        }
    }
}

}  // namespace krel::toflib
