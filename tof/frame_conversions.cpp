#include "tof/frame_conversions.h"

#include <cstring>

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

template <uint32_t Channels>
void spread_planes_fixed(uint32_t pixels, const uint16_t* __restrict raw, uint32_t* __restrict out)
{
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

void spread_planes_interleaved(const FrameLayout& layout, bool reverse, const uint16_t* raw, uint32_t* out)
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
    for (uint32_t i = 0; i < samples; ++i) {
        out[i] = raw[i];
    }
}

void split_pairs(const FrameLayout& layout, const uint16_t* __restrict raw, uint16_t* __restrict first,
                 uint16_t* __restrict second)
{
    const uint32_t pixels = uint32_t{layout.n_lines_effective} * layout.n_pulses_effective;
    for (uint32_t i = 0; i < pixels; ++i) {
        first[i] = raw[2 * i];
        second[i] = raw[2 * i + 1];
    }
}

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
        for (uint32_t p = 0; p < pulses; ++p) {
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
