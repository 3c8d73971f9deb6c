#pragma once

#include <cstdint>

namespace krel::toflib {

class TofGeometry;
class TofDepthCorrection;
class CorrectionPlan;
struct GeometryView;

// Every conversion below may run from several threads at once on the same
// input. A large one splits its output rows across the conversion pool
// (conversion_pool.h) and gives the bytes it gives on one thread.

// The layout of one raw frame and of its outputs, as the pipeline holds it.
// A raw frame is n_lines lines of n_pulses pixels, each pixel n_channels
// unsigned 16-bit values; channel c of pulse p on raw line L is value
// (L * n_pulses + p) * n_channels + c.
struct FrameLayout {
    uint16_t n_pulses = 360;
    uint16_t n_lines = 720;
    uint8_t n_interleave = 1;  // 1, 2 or 4
    uint16_t n_pulses_effective = 360;
    uint16_t n_lines_effective = 720;
    uint8_t n_channels = 2;  // 2, or 4 for data format 5
    uint32_t n_pixels = 259'200;
    uint32_t n_samples = 518'400;
};

// Where pulse p of raw line L lands in software interleaving: output row
// L / a, column L mod a + p * a (or + (n_pulses - 1 - p) * a for a reversed
// odd line).
inline uint32_t interleaved_index(const FrameLayout& layout, uint32_t line, uint32_t pulse, bool reverse)
{
    const uint32_t a = layout.n_interleave;
    const uint32_t row = line >> (a / 2);
    const uint32_t phase = line & (a - 1);
    const uint32_t column = (reverse && (line & 1u) != 0) ? layout.n_pulses - 1 - pulse : pulse;
    return row * layout.n_pulses_effective + phase + column * a;
}

// Channel planes: n_channels planes of n_pixels 32-bit values. Without
// `interleave` in raw order; with it, a raw lines form one output line
// (software interleaving), odd raw lines reversed when `reverse` is on.
// With a plan, the first value of each channel pair is corrected with the
// pair's second value as intensity, at the raw line and pulse.
void convert_planes(const FrameLayout& layout, bool interleave, bool reverse, const CorrectionPlan* plan,
                    const uint16_t* raw, uint32_t* out);
inline void spread_planes(const FrameLayout& layout, const uint16_t* raw, uint32_t* out)
{
    convert_planes(layout, false, false, nullptr, raw, out);
}
inline void spread_planes_interleaved(const FrameLayout& layout, bool reverse, const uint16_t* raw, uint32_t* out)
{
    convert_planes(layout, true, reverse, nullptr, raw, out);
}

// n_samples raw values widened to 32 bits, in raw order.
void widen_raw(const FrameLayout& layout, const uint16_t* raw, uint32_t* out);

// The first and second value of each pixel pair (stride 2 whatever the
// channel count), for n_lines_effective * n_pulses_effective pixels.
void split_pairs(const FrameLayout& layout, const uint16_t* raw, uint16_t* first, uint16_t* second);

// Point records of a point cloud, 16 bytes each (int32 x, y, z, uint32
// intensity), n_pixels of them, record i * n_pulses_effective + j for output
// line i and pulse j. Channel 0 is the range and channel 1 the intensity;
// with software interleaving the raw pixels take their interleaved places
// (no reversal). With a plan each range is corrected first.
void write_points(const FrameLayout& layout, bool sw_interleave, const GeometryView& geometry,
                  const CorrectionPlan* plan, const uint16_t* raw, void* records);
// The same from the live geometry and correction (null: none).
void write_points(const FrameLayout& layout, bool sw_interleave, const TofGeometry& geometry,
                  const TofDepthCorrection* correction, const uint16_t* raw, void* records);

// Metric points in the same places as the point records: float32 x, y, z
// in metres and float32 intensity (the point record's scale, not
// truncated); x, y and z are NaN where the pixel has no valid range.
void write_metric_points(const FrameLayout& layout, bool sw_interleave, const GeometryView& geometry,
                         const CorrectionPlan* plan, float metres_per_unit, const uint16_t* raw, float* xyzi);

}  // namespace krel::toflib
