#include "tof/frame_conversions.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
// Left undefined elsewhere, where the #if tests below read it as 0 and the plain loops do all the
// work.
#define KREL_TOF_SSE2 1
#endif

#include "tof/TofDepthCorrection.h"
#include "tof/TofGeometry.h"
#include "tof/conversion_pool.h"
#include "tof/correction_plan.h"
#include "tof/frame_kernels.h"

namespace krel::toflib {
namespace {

#if KREL_TOF_SSE2
// The unaligned load and store let callers pass buffers with no more than the alignment of their
// element type.
inline __m128i load_pixels(const uint16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

// A missing plan and a plan with method None mean the same to the conversions, which then take
// their cheaper uncorrected paths.
bool corrects(const CorrectionPlan* plan)
{
    return plan != nullptr && plan->method() != CorrectionPlan::Method::None;
}

// Channels other than the two data-format layouts, value by value.
void planes_any_channels(const FrameLayout& layout, bool interleave, bool reverse, const CorrectionPlan* plan,
                         const uint16_t* raw, uint32_t* out)
{
    const uint32_t channels = layout.n_channels;
    for (uint32_t line = 0; line < layout.n_lines; ++line) {
        for (uint32_t p = 0; p < layout.n_pulses; ++p) {
            const uint32_t index = interleave ? interleaved_index(layout, line, p, reverse) : line * layout.n_pulses + p;
            const uint16_t* pixel = raw + (size_t{line} * layout.n_pulses + p) * channels;
            for (uint32_t c = 0; c < channels; ++c) {
                out[c * layout.n_pixels + index] = pixel[c];
            }
            // Ranges are overwritten after the plain copy, using the raw pixel as input. The bound
            // c + 1 < channels leaves an unpaired last channel uncorrected: with three channels,
            // channel 0 is corrected by channel 1 and channel 2 is only copied.
            for (uint32_t c = 0; corrects(plan) && c + 1 < channels; c += 2) {
                out[c * layout.n_pixels + index] =
                    static_cast<uint32_t>(plan->correct(line, p, pixel[c + 1], pixel[c]));
            }
        }
    }
}

}  // namespace

void convert_planes(const FrameLayout& layout, bool interleave, bool reverse, const CorrectionPlan* plan,
                    const uint16_t* raw, uint32_t* out)
{
    const uint32_t channels = layout.n_channels;
    const uint32_t pulses = layout.n_pulses;
    const uint32_t a = layout.n_interleave;
    if ((channels != 2 && channels != 4) || (a != 1 && a != 2 && a != 4) || uint32_t{pulses} * a > kMaxPulsesEffective) {
        planes_any_channels(layout, interleave, reverse, plan, raw, out);
        return;
    }
    const FrameKernels& k = frame_kernels();
    const bool correct = corrects(plan);
    const uint32_t pixels = layout.n_pixels;
    const size_t line_values = size_t{pulses} * channels;
    const uint64_t output_bytes = uint64_t{layout.n_samples} * sizeof(uint32_t);
    if (!interleave || (a == 1 && !reverse)) {
        // Raw order (or one line per row, none reversed, which is the
        // same): every raw line goes straight to its rows of the planes.
        for_row_parts(layout.n_lines, output_bytes, [&](uint32_t first, uint32_t end) {
            for (uint32_t line = first; line < end; ++line) {
                const uint16_t* src = raw + line * line_values;
                const size_t at = size_t{line} * pulses;
                for (uint32_t c = 0; c < channels; c += 2) {
                    uint32_t* range = out + c * pixels + at;
                    uint32_t* intensity = range + pixels;
                    if (correct) {
                        k.split_correct_line(src, pulses, channels, c, *plan, line, range, intensity, nullptr);
                    } else {
                        k.split_line(src, pulses, channels, c, range, intensity);
                    }
                }
            }
        });
        return;
    }
    // Software interleaving: the a raw lines of an output row are decoded
    // and woven into the row. Raw lines that do not fill a whole output row
    // have no place in it.
    for_row_parts(layout.n_lines / a, output_bytes, [&](uint32_t first, uint32_t end) {
        for (uint32_t row = first; row < end; ++row) {
            if (a == 1 && (row & 1u) == 0) {
                // A line kept in its order is its own row: straight to the planes.
                const uint16_t* src = raw + row * line_values;
                const size_t at = size_t{row} * pulses;
                for (uint32_t c = 0; c < channels; c += 2) {
                    uint32_t* range = out + c * pixels + at;
                    if (correct) {
                        k.split_correct_line(src, pulses, channels, c, *plan, row, range, range + pixels, nullptr);
                    } else {
                        k.split_line(src, pulses, channels, c, range, range + pixels);
                    }
                }
                continue;
            }
            uint32_t reversed = 0;
            for (uint32_t q = 0; q < a; ++q) {
                if (reverse && ((row * a + q) & 1u) != 0) {
                    reversed |= 1u << q;
                }
            }
            const uint16_t* lines[4] = {};
            for (uint32_t q = 0; q < a; ++q) {
                lines[q] = raw + (row * a + q) * line_values;
            }
            for (uint32_t c = 0; c < channels; c += 2) {
                uint32_t* range = out + c * pixels + size_t{row} * layout.n_pulses_effective;
                k.split_place_row(lines, a, pulses, channels, c, reversed, correct ? plan : nullptr, row * a, range,
                                  range + pixels, nullptr);
            }
        }
    });
}

// The input and output must not overlap, as __restrict promises the compiler.
void widen_raw(const FrameLayout& layout, const uint16_t* __restrict raw, uint32_t* __restrict out)
{
    const uint32_t samples = uint32_t{layout.n_lines} * layout.n_channels * layout.n_pulses;
    uint32_t i = 0;
#if KREL_TOF_SSE2
    const __m128i zero = _mm_setzero_si128();
    // Eight values are taken per step, and i stops at the last full block so that no load reads
    // past the frame. The loop after it finishes the remaining values, at most seven when SSE2 is
    // used.
    for (; i + 8 <= samples; i += 8) {
        const __m128i v = load_pixels(raw + i);
        // Pairing each 16-bit value with a zero above it is a zero extension: 0xFFFF becomes
        // 0x0000FFFF, not -1. The low four values come first, then the high four, which keeps the
        // raw order.
        store(out + i, _mm_unpacklo_epi16(v, zero));
        store(out + i + 4, _mm_unpackhi_epi16(v, zero));
    }
#endif
    for (; i < samples; ++i) {
        out[i] = raw[i];
    }
}

void split_pairs(const FrameLayout& layout, const uint16_t* raw, uint16_t* first, uint16_t* second)
{
    // The cast makes the product unsigned 32-bit; two uint16_t factors would otherwise multiply as
    // int. With four channels a pixel supplies two pairs, so entry 1 of the outputs holds channels
    // 2 and 3 of pixel 0.
    frame_kernels().split_pairs(raw, uint32_t{layout.n_lines_effective} * layout.n_pulses_effective, first, second);
}

namespace {

// The shared loop of point records and metric points, one output row at a
// time: the ranges (corrected) and intensities of its raw lines in the
// row's column order, with the geometry of the row. Without software
// interleaving the a raw lines of a row sit side by side; with it they are
// woven column by column (no reversal). Raw lines that do not fill a whole
// output row have no place in it.
template <typename WriteRow>
void for_each_point_row(const FrameLayout& layout, bool sw_interleave, const GeometryView& geometry,
                        const CorrectionPlan* plan, bool need_raw_ranges, const uint16_t* raw, WriteRow&& write_row)
{
    const FrameKernels& k = frame_kernels();
    const bool correct = corrects(plan);
    const uint32_t pulses = layout.n_pulses;
    const uint32_t channels = layout.n_channels;
    const uint32_t a = layout.n_interleave;
    const uint32_t width = pulses * a;
    if (width > kMaxPulsesEffective || channels < 2 || (a != 1 && a != 2 && a != 4)) {
        return;
    }
    // Two-channel rows are read from the raw pixels where they can be: a
    // row that is its raw lines side by side, or one woven from them pixel
    // by pixel. The table corrects a pixel by its intensity wherever it
    // sits; the grid by raw line and pulse, so a grid-corrected row reads
    // its raw lines one by one and a woven one takes the decoded values.
    const bool side_by_side = !sw_interleave || a == 1;
    const bool by_intensity = !correct || plan->method() == CorrectionPlan::Method::Table;
    const bool from_pixels = channels == 2 && (side_by_side || by_intensity);
    const uint64_t output_bytes = uint64_t{layout.n_lines / a} * width * 16;
    for_row_parts(layout.n_lines / a, output_bytes, [&](uint32_t first, uint32_t end) {
        // Raw-line order (q * pulses + p), or for software interleaving in
        // column order.
        alignas(32) uint32_t line_raw[kMaxPulsesEffective];
        alignas(32) uint32_t line_intensity[kMaxPulsesEffective];
        alignas(32) int32_t line_corrected[kMaxPulsesEffective];
        alignas(32) uint32_t row_raw[kMaxPulsesEffective];
        alignas(32) uint32_t row_intensity[kMaxPulsesEffective];
        alignas(32) int32_t row_corrected[kMaxPulsesEffective];
        alignas(64) uint16_t row_pixels[2 * kMaxPulsesEffective];
        for (uint32_t row = first; row < end; ++row) {
            PointLine in;
            in.reference_row = geometry.reference_row(row);
            // Columns past the geometry's own width have no reference.
            in.reference_width = in.reference_row != nullptr ? geometry.pulses : 0;
            in.clamp = geometry.clamp;
            in.point_x = geometry.point_x;
            in.point_y = geometry.point_y[row];
            in.pulse_x = geometry.pulse_x;
            in.line_y = geometry.line_y[row];
            const size_t row_at = size_t{row} * layout.n_pulses_effective * 16;
            if (from_pixels) {
                const uint16_t* lines = raw + size_t{row} * width * 2;
                in.plan = correct ? plan : nullptr;
                if (!side_by_side) {
                    const uint16_t* woven[4] = {lines, lines + 2 * pulses, lines + 4 * pulses, lines + 6 * pulses};
                    k.place_pixels(woven, a, pulses, row_pixels);
                    lines = row_pixels;
                }
                if (by_intensity) {
                    in.pixels = lines;
                    in.pulses = width;
                    in.raw_line = row * a;
                    write_row(k, in, row_at);
                    continue;
                }
                for (uint32_t q = 0; q < a; ++q) {
                    in.pixels = lines + size_t{q} * pulses * 2;
                    in.pulses = pulses;
                    in.first_column = q * pulses;
                    in.raw_line = row * a + q;
                    write_row(k, in, row_at);
                }
                continue;
            }
            if (sw_interleave && a > 1) {
                // Decoded, corrected and woven in one pass.
                const uint16_t* lines[4] = {};
                for (uint32_t q = 0; q < a; ++q) {
                    lines[q] = raw + size_t{row * a + q} * pulses * channels;
                }
                k.split_place_row(lines, a, pulses, channels, 0, 0, correct ? plan : nullptr, row * a,
                                  reinterpret_cast<uint32_t*>(row_corrected), row_intensity,
                                  correct && need_raw_ranges ? row_raw : nullptr);
                in.ranges = row_corrected;
                in.raw_ranges = correct ? row_raw : reinterpret_cast<const uint32_t*>(row_corrected);
                in.intensities = row_intensity;
            } else {
                for (uint32_t q = 0; q < a; ++q) {
                    const uint32_t line = row * a + q;
                    const size_t at = size_t{q} * pulses;
                    const uint16_t* src = raw + size_t{line} * pulses * channels;
                    if (!correct) {
                        k.split_line(src, pulses, channels, 0, line_raw + at, line_intensity + at);
                    } else {
                        k.split_correct_line(src, pulses, channels, 0, *plan, line,
                                             reinterpret_cast<uint32_t*>(line_corrected + at), line_intensity + at,
                                             need_raw_ranges ? line_raw + at : nullptr);
                    }
                }
                in.raw_ranges = line_raw;
                in.intensities = line_intensity;
                in.ranges = correct ? line_corrected : reinterpret_cast<const int32_t*>(line_raw);
            }
            in.pulses = width;
            write_row(k, in, row_at);
        }
    });
}

}  // namespace

void write_points(const FrameLayout& layout, bool sw_interleave, const GeometryView& geometry,
                  const CorrectionPlan* plan, const uint16_t* raw, void* records)
{
    auto* out = static_cast<unsigned char*>(records);
    // Raw ranges are not requested, which lets split and correction run in one pass.
    for_each_point_row(layout, sw_interleave, geometry, plan, false, raw,
                       [&](const FrameKernels& k, const PointLine& in, size_t row) { k.point_records(in, out + row); });
}

void write_points(const FrameLayout& layout, bool sw_interleave, const TofGeometry& geometry,
                  const TofDepthCorrection* correction, const uint16_t* raw, void* records)
{
    // The shared pointer keeps the plan alive until the conversion returns. It stays null without
    // a correction object, and the ranges then pass through unchanged.
    std::shared_ptr<const CorrectionPlan> plan;
    if (correction != nullptr) {
        // The plan is requested for the raw layout, not the effective one, because correction
        // looks cells up by raw line and pulse.
        plan = correction->plan(layout.n_pulses, layout.n_lines);
    }
    write_points(layout, sw_interleave, geometry.view(), plan.get(), raw, records);
}

void write_metric_points(const FrameLayout& layout, bool sw_interleave, const GeometryView& geometry,
                         const CorrectionPlan* plan, float metres_per_unit, const uint16_t* raw, float* xyzi)
{
    auto* out = reinterpret_cast<unsigned char*>(xyzi);
    // Raw ranges are requested here, so corrected rows carry both versions of each range. The line
    // is taken by value because the unit is filled in before the kernel runs.
    for_each_point_row(layout, sw_interleave, geometry, plan, true, raw, [&](const FrameKernels& k, PointLine in, size_t row) {
        in.metres_per_unit = metres_per_unit;
        k.metric_points(in, out + row);
    });
}

}  // namespace krel::toflib
