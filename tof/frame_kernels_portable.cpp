// The portable inner loops: the rules of frame conversion pixel by pixel.
// They are the reference the vector sets are tested against.

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tof/TofGeometry.h"
#include "tof/correction_plan.h"
#include "tof/frame_kernels.h"
#include "tof/frame_limits.h"

namespace krel::toflib {
namespace {

// Computes sqrt(x² + yy + k) per entry. Both paths add yy before k; float addition is not
// associative, so regrouping one of them could make a result depend on whether its index falls in
// the vector part or the tail.
void reference_row(const float* x, float yy, float k, uint32_t n, float* out)
{
    uint32_t i = 0;
#if defined(__SSE2__)
    // sqrtps instead of the library call, which checks errno per value.
    const __m128 y4 = _mm_set1_ps(yy);
    const __m128 k4 = _mm_set1_ps(k);
    // With n = 10 this handles indices 0 to 7 and leaves 8 and 9 to the scalar loop, so no load or
    // store passes the end.
    for (; i + 4 <= n; i += 4) {
        const __m128 v = _mm_loadu_ps(x + i);
        _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(v, v), y4), k4)));
    }
#endif
    for (; i < n; ++i) {
        out[i] = std::sqrt((x[i] * x[i] + yy) + k);
    }
}

// Takes two neighbouring samples from each pulse and widens them to 32 bits. With channels = 4 and
// first = 2, pulse 3 reads samples 14 and 15. first + 1 must stay below channels, or the second
// value comes from the next pulse.
void split_line(const uint16_t* line, uint32_t pulses, uint32_t channels, uint32_t first, uint32_t* first_values,
                uint32_t* second_values)
{
    for (uint32_t p = 0; p < pulses; ++p) {
        first_values[p] = line[p * channels + first];
        second_values[p] = line[p * channels + first + 1];
    }
}

// Works in place: ranges holds the sent values on entry and the corrected ones on return.
void correct_line(const CorrectionPlan& plan, uint32_t line, uint32_t pulses, const uint32_t* intensities,
                  int32_t* ranges)
{
    for (uint32_t p = 0; p < pulses; ++p) {
        ranges[p] = plan.correct(line, p, intensities[p], ranges[p]);
    }
}

void split_correct_line(const uint16_t* line, uint32_t pulses, uint32_t channels, uint32_t first,
                        const CorrectionPlan& plan, uint32_t raw_line, uint32_t* first_values, uint32_t* second_values,
                        uint32_t* sent_values)
{
    split_line(line, pulses, channels, first, first_values, second_values);
    if (sent_values != nullptr) {
        // The copy has to come before the correction, which overwrites first_values.
        std::memcpy(sent_values, first_values, size_t{pulses} * sizeof(uint32_t));
    }
    // The signed view of the same buffer is allowed by the aliasing rules. A negative corrected
    // range stays in first_values as its 32-bit pattern.
    correct_line(plan, raw_line, pulses, second_values, reinterpret_cast<int32_t*>(first_values));
}

void split_pairs(const uint16_t* raw, uint32_t n, uint16_t* first, uint16_t* second)
{
    uint32_t i = 0;
#if defined(__SSE2__)
    // Sign-extending each half before the signed pack keeps its 16 bits.
    for (; i + 8 <= n; i += 8) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 2 * i));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + 2 * i + 8));
        // The first sample of a pair is the low half of its 32-bit lane. A sample of 40000 becomes
        // -25536, which packs to the same 16 bits; left as 40000 it would saturate to 32767.
        const __m128i lo = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v0, 16), 16),
                                           _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16));
        // The second sample already sits in the high half, so one arithmetic shift both moves and
        // sign-extends it.
        const __m128i hi = _mm_packs_epi32(_mm_srai_epi32(v0, 16), _mm_srai_epi32(v1, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(first + i), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(second + i), hi);
    }
#endif
    for (; i < n; ++i) {
        first[i] = raw[2 * i];
        second[i] = raw[2 * i + 1];
    }
}

void place_row(const uint32_t* const* lines, uint32_t a, uint32_t pulses, uint32_t reversed, uint32_t* row)
{
    for (uint32_t q = 0; q < a; ++q) {
        const uint32_t* src = lines[q];
        if ((reversed >> q & 1u) != 0) {
            for (uint32_t p = 0; p < pulses; ++p) {
                row[q + p * a] = src[pulses - 1 - p];
            }
        } else {
            for (uint32_t p = 0; p < pulses; ++p) {
                row[q + p * a] = src[p];
            }
        }
    }
}

void split_place_row(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint32_t channels, uint32_t first,
                     uint32_t reversed, const CorrectionPlan* plan, uint32_t first_line, uint32_t* first_row,
                     uint32_t* second_row, uint32_t* sent_row)
{
    split_place_row_staged(portable_frame_kernels(), lines, a, pulses, channels, first, reversed, plan, first_line,
                           first_row, second_row, sent_row);
}

void place_pixels(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint16_t* row)
{
    for (uint32_t q = 0; q < a; ++q) {
        for (uint32_t p = 0; p < pulses; ++p) {
            std::memcpy(row + 2 * (q + size_t{p} * a), lines[q] + 2 * size_t{p}, 2 * sizeof(uint16_t));
        }
    }
}

struct Record {
    int32_t x;
    int32_t y;
    int32_t z;
    uint32_t intensity;
};

struct MetricPoint {
    float x;
    float y;
    float z;
    float intensity;
};

// Columns past the reference row read as 0, which metric_points turns into NaN coordinates.
float reference_at(const PointLine& in, uint32_t column)
{
    return column < in.reference_width ? in.reference_row[column] : 0.0f;
}

// Pixel pairs are corrected here on the fly when there is a plan; values from in.ranges are
// returned as they stand, and the plan is not consulted.
int32_t range_of(const PointLine& in, uint32_t p)
{
    if (in.pixels == nullptr) {
        return in.ranges[p];
    }
    const int32_t sent = in.pixels[2 * p];
    return in.plan != nullptr ? in.plan->correct(in.raw_line, p, in.pixels[2 * p + 1], sent) : sent;
}
// The range before correction, so a sent zero can still be recognised after the plan has changed
// it.
uint32_t sent_range_of(const PointLine& in, uint32_t p)
{
    return in.pixels != nullptr ? in.pixels[2 * p] : in.raw_ranges[p];
}
uint32_t intensity_of(const PointLine& in, uint32_t p)
{
    return in.pixels != nullptr ? in.pixels[2 * p + 1] : in.intensities[p];
}

void point_records(const PointLine& in, unsigned char* row)
{
    for (uint32_t p = 0; p < in.pulses; ++p) {
        // Lines sharing a row fill separate columns: first_column = 1 and step = 4 put pulse 2 at
        // column 9, byte 144 of the row.
        const uint32_t column = in.first_column + p * in.step;
        const Record record{in.point_x[column], in.point_y,
                            TofGeometry::z_from_reference(static_cast<float>(range_of(in, p)), reference_at(in, column),
                                                          in.clamp),
                            TofGeometry::intensity(static_cast<uint16_t>(intensity_of(in, p)))};
        std::memcpy(row + size_t{column} * sizeof record, &record, sizeof record);
    }
}

void metric_points(const PointLine& in, unsigned char* row)
{
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    for (uint32_t p = 0; p < in.pulses; ++p) {
        const uint32_t column = in.first_column + p * in.step;
        const float ref = reference_at(in, column);
        const int32_t range = range_of(in, p);
        const float d = static_cast<float>(range);
        MetricPoint point{kNaN, kNaN, kNaN,
                          (static_cast<float>(intensity_of(in, p)) * TofGeometry::kIntensityScale) *
                              TofGeometry::kIntensityRange};
        // A sent 0 stays without coordinates even if correction makes it 12, and so does a sent 5
        // corrected to -3. The intensity is written either way.
        if (ref != 0.0f && sent_range_of(in, p) != 0 && range > 0) {
            point.x = in.pulse_x[column] * in.metres_per_unit;
            point.y = in.line_y * in.metres_per_unit;
            point.z = TofGeometry::z_value(d, ref, in.clamp) * in.metres_per_unit;
        }
        std::memcpy(row + size_t{column} * sizeof point, &point, sizeof point);
    }
}

// Entries are matched by position. point_records and metric_points share a signature, so swapping
// them would still compile.
constexpr FrameKernels kPortable{
    "portable", reference_row,   split_line,   split_correct_line, split_pairs,   correct_line,
    place_row,  split_place_row, place_pixels, point_records,      metric_points,
};

// The set tests chose, null for the widest.
std::atomic<const FrameKernels*> g_chosen{nullptr};

}  // namespace

const FrameKernels& portable_frame_kernels() { return kPortable; }

// Splits each line into scratch, then weaves the results into rows. It never calls
// set.split_place_row, so a set can implement that entry with this function, as the portable one
// does.
void split_place_row_staged(const FrameKernels& set, const uint16_t* const* lines, uint32_t a, uint32_t pulses,
                            uint32_t channels, uint32_t first, uint32_t reversed, const CorrectionPlan* plan,
                            uint32_t first_line, uint32_t* first_row, uint32_t* second_row, uint32_t* sent_row)
{
    alignas(32) uint32_t staged[3][kMaxPulsesEffective];
    for (uint32_t q = 0; q < a; ++q) {
        uint32_t* range = staged[0] + q * pulses;
        uint32_t* intensity = staged[1] + q * pulses;
        if (plan != nullptr) {
            set.split_correct_line(lines[q], pulses, channels, first, *plan, first_line + q, range, intensity,
                                   sent_row != nullptr ? staged[2] + q * pulses : nullptr);
        } else {
            set.split_line(lines[q], pulses, channels, first, range, intensity);
            if (sent_row != nullptr) {
                std::memcpy(staged[2] + q * pulses, range, size_t{pulses} * sizeof(uint32_t));
            }
        }
    }
    uint32_t* rows[3] = {first_row, second_row, sent_row};
    for (uint32_t c = 0; c < 3; ++c) {
        // staged[2] is left uninitialised when sent_row is null, and this test keeps it from being
        // read.
        if (rows[c] != nullptr) {
            const uint32_t* woven[4] = {staged[c], staged[c] + pulses, staged[c] + 2 * pulses, staged[c] + 3 * pulses};
            set.place_row(woven, a, pulses, reversed, rows[c]);
        }
    }
}

// Ordered from portable to widest, because frame_kernels takes the last entry. The portable set
// keeps the list from being empty.
std::vector<const FrameKernels*> usable_frame_kernels()
{
    std::vector<const FrameKernels*> sets = {&kPortable};
    for (const FrameKernels* set : {avx2_frame_kernels(), avx512_frame_kernels()}) {
        if (set != nullptr) {
            sets.push_back(set);
        }
    }
    return sets;
}

const FrameKernels& frame_kernels()
{
    static const FrameKernels* const widest = usable_frame_kernels().back();
    const FrameKernels* chosen = g_chosen.load(std::memory_order_relaxed);
    return chosen != nullptr ? *chosen : *widest;
}

// Null returns to the widest set. Only the pointer is kept, so the set must outlive its use; a
// reference obtained earlier from frame_kernels still names the old set.
void use_frame_kernels(const FrameKernels* set) { g_chosen.store(set, std::memory_order_relaxed); }

}  // namespace krel::toflib
