#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace krel::toflib {

class CorrectionPlan;

// The inner loops of frame conversion, one raw line or one output row at a
// time. Three sets exist with the same results bit for bit: a portable one,
// one for processors with AVX2 and one for processors with AVX-512, the
// widest the processor runs chosen once at first use. The conversions in
// frame_conversions.cpp and the geometry rebuild call them through
// frame_kernels().

// Where the pixels of one raw line go among point records and what the
// geometry gives them. Pulse p lands in column first_column + p * step of
// its output row.
struct PointLine {
    // Two-channel raw pixels (range, intensity) of the whole row, when the
    // row needs no weaving or comes woven already; then the three arrays
    // below are not read.
    const uint16_t* pixels = nullptr;
    // With pixels: the correction of their ranges, null for none. The grid
    // corrects by raw line and pulse, so its pixels are raw line raw_line
    // from pulse 0; the table needs only the intensities, so woven pixels
    // may take it.
    const CorrectionPlan* plan = nullptr;
    uint32_t raw_line = 0;
    const int32_t* ranges = nullptr;       // corrected ranges, pulses values
    const uint32_t* raw_ranges = nullptr;  // the ranges as the module sent them
    const uint32_t* intensities = nullptr;
    uint32_t pulses = 0;
    uint32_t first_column = 0;
    uint32_t step = 1;
    const float* reference_row = nullptr;  // null: no reference anywhere on the row
    uint32_t reference_width = 0;          // columns with a reference
    bool clamp = true;
    // Point records: the truncated coordinates.
    const int32_t* point_x = nullptr;
    int32_t point_y = 0;
    // Metric points: the coordinates in module units and the unit in metres.
    const float* pulse_x = nullptr;
    float line_y = 0.0f;
    float metres_per_unit = 1.0f;
};

struct FrameKernels {
    const char* name;
    // out[i] = sqrt((x[i]^2 + yy) + k) for n values.
    void (*reference_row)(const float* x, float yy, float k, uint32_t n, float* out);
    // Channels `first` and first + 1 of every pixel of a raw line, widened.
    void (*split_line)(const uint16_t* line, uint32_t pulses, uint32_t channels, uint32_t first,
                       uint32_t* first_values, uint32_t* second_values);
    // split_line and correct_line in one pass: the ranges come out
    // corrected (as int32 in first_values), and as sent in sent_values
    // unless that is null.
    void (*split_correct_line)(const uint16_t* line, uint32_t pulses, uint32_t channels, uint32_t first,
                               const CorrectionPlan& plan, uint32_t raw_line, uint32_t* first_values,
                               uint32_t* second_values, uint32_t* sent_values);
    // The first and second 16-bit value of n consecutive value pairs.
    void (*split_pairs)(const uint16_t* raw, uint32_t n, uint16_t* first, uint16_t* second);
    // Corrects the ranges of raw line `line` in place by the intensities.
    void (*correct_line)(const CorrectionPlan& plan, uint32_t line, uint32_t pulses, const uint32_t* intensities,
                         int32_t* ranges);
    // row[q + p * a] = lines[q][p], or lines[q][pulses - 1 - p] for a line
    // whose bit is set in reversed; a is 1, 2 or 4.
    void (*place_row)(const uint32_t* const* lines, uint32_t a, uint32_t pulses, uint32_t reversed, uint32_t* row);
    // split_line (split_correct_line with a plan) and place_row in one:
    // channels `first` and first + 1 of the a raw lines of one output row,
    // raw lines first_line.., woven into first_row and second_row as
    // place_row weaves them, and the first values as sent into sent_row
    // unless that is null.
    void (*split_place_row)(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint32_t channels,
                            uint32_t first, uint32_t reversed, const CorrectionPlan* plan, uint32_t first_line,
                            uint32_t* first_row, uint32_t* second_row, uint32_t* sent_row);
    // place_row for whole two-channel pixels, none reversed: pixel q + p * a
    // of the row is pixel p of lines[q].
    void (*place_pixels)(const uint16_t* const* lines, uint32_t a, uint32_t pulses, uint16_t* row);
    // 16-byte point records (int32 x, y, z, uint32 intensity) of one raw
    // line at row + column * 16.
    void (*point_records)(const PointLine& line, unsigned char* row);
    // 16-byte metric points (float x, y, z in metres, intensity).
    void (*metric_points)(const PointLine& line, unsigned char* row);
};

const FrameKernels& portable_frame_kernels();
// split_place_row in two passes of a set's split and place kernels, the
// lines staged between them.
void split_place_row_staged(const FrameKernels& set, const uint16_t* const* lines, uint32_t a, uint32_t pulses,
                            uint32_t channels, uint32_t first, uint32_t reversed, const CorrectionPlan* plan,
                            uint32_t first_line, uint32_t* first_row, uint32_t* second_row, uint32_t* sent_row);
// Null when the processor or the compiler has no AVX2.
const FrameKernels* avx2_frame_kernels();
// Null when the processor or the compiler lacks one of the AVX-512 subsets
// the set uses (foundation, byte and word, doubleword and quadword, vector
// length).
const FrameKernels* avx512_frame_kernels();

// Every set the processor runs, the portable one first and the widest last.
std::vector<const FrameKernels*> usable_frame_kernels();
// The set in use: the widest the processor runs.
const FrameKernels& frame_kernels();
// For tests: run on `set` (one of usable_frame_kernels()), or on the
// widest again when null.
void use_frame_kernels(const FrameKernels* set);

}  // namespace krel::toflib
