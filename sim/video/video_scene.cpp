#include "sim/video/video_scene.h"

#include <algorithm>
#include <cmath>

namespace lirex::sim {
namespace {

// The module's optical geometry as the host sees it: the beam's position for
// each output pixel and the range of a point on the reference plane there.
constexpr double kXHalfSpan = 179.21;
constexpr double kXSpan = 358.42;
constexpr double kXOffset = 32.67;
constexpr double kYSpan = 190.64;
constexpr double kYStart = 168.03;
constexpr double kBaseSquared = 39668.6875;
constexpr double kDepthScale = 221.81;

uint32_t effective_interleave(uint32_t interleave)
{
    // Values outside 1 to 4 count as 1, which also keeps the divisions by the interleave from
    // dividing by zero.
    return interleave >= 1 && interleave <= 4 ? interleave : 1;
}

double reference_range(uint32_t row, uint32_t column, uint32_t rows, uint32_t columns,
                       uint32_t data_format)
{
    const double x = kXHalfSpan - column * kXSpan / columns;
    const double y = row * kYSpan / rows + kYStart;
    const double xo = data_format == 1 ? x + kXOffset : x - kXOffset;
    // Within the image the result stays between about 260 and 462, so it fits 16 bits once
    // rounded.
    return std::sqrt(xo * xo + y * y + kBaseSquared);
}

void put16(std::vector<uint8_t>& frame, size_t index, uint16_t value)
{
    const size_t at = index * 2;
    if (at + 1 < frame.size()) {
        frame[at] = static_cast<uint8_t>(value);
        frame[at + 1] = static_cast<uint8_t>(value >> 8);
    }
}

// std::lround (half-way cases away from zero) without the library call,
// for |x| < 2^63: the truncated value is exact, and so is the fraction x
// less it.
long round_half_away(double x)
{
    const auto whole = static_cast<long>(x);
    const double fraction = x - static_cast<double>(whole);
    return whole + (fraction >= 0.5 ? 1 : 0) - (fraction <= -0.5 ? 1 : 0);
}

constexpr uint32_t kDropoutOneIn = 200;

// The live scene's random draws: one a pixel, in the order the frame is
// rendered, from a generator seeded by the seed and the frame number only.
class LiveNoise {
public:
    LiveNoise(uint32_t seed, uint64_t frame) : m_state(mix(uint64_t{seed} << 32 ^ frame)) {}
    uint32_t next()
    {
        m_state = m_state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<uint32_t>(m_state >> 32);
    }

private:
    static uint64_t mix(uint64_t z)
    {
        z += 0x9E3779B97F4A7C15u;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return z ^ (z >> 31);
    }
    uint64_t m_state;
};

// The output pixels the box covers in a frame.
struct BoxBounds {
    uint32_t top, bottom, left, right;

    bool rows_hold(uint32_t row) const { return row >= top && row < bottom; }
    bool columns_hold(uint32_t column) const { return column >= left && column < right; }
};

}  // namespace

ScenePixel scene_pixel(uint32_t line, uint32_t pulse, uint32_t interleave)
{
    const uint32_t a = effective_interleave(interleave);
    return {line / a, line % a + pulse * a};
}

SceneSetup scene_setup_of_module(uint32_t number)
{
    struct Cell {
        uint32_t row, column;
    };
    static constexpr Cell kCells[] = {{1, 1}, {1, 0}, {1, 2}, {0, 1}, {2, 1}, {0, 0}, {0, 2}, {2, 0}};
    const Cell cell = kCells[(number >= 1 ? number - 1 : 0) % std::size(kCells)];
    SceneSetup setup;
    setup.boxRowThird = cell.row;
    setup.boxColumnThird = cell.column;
    return setup;
}

uint32_t scene_box_column(const SceneSetup& setup, uint32_t columns, uint64_t frame)
{
    const uint32_t start = columns * setup.boxColumnThird / 3;
    if (!setup.live) {
        return start;
    }
    // Back and forth between column 0 and the last column the box fits at:
    // a triangle wave of period 2 x travel, entered at the start column.
    const uint32_t travel = columns - columns / 3;
    if (travel == 0) {
        return 0;
    }
    const uint64_t period = 2 * uint64_t{travel};
    const uint64_t at = (start + frame * kSceneBoxColumnsPerFrame) % period;
    return static_cast<uint32_t>(at <= travel ? at : period - at);
}

namespace {

BoxBounds box_bounds(const SceneSetup& setup, uint32_t rows, uint32_t columns, uint64_t frame)
{
    const uint32_t left = scene_box_column(setup, columns, frame);
    return {rows * setup.boxRowThird / 3, rows * (setup.boxRowThird + 1) / 3, left,
            left + (columns * 2 / 3 - columns / 3)};
}

}  // namespace

bool scene_pixel_on_box(const ScenePixel& pixel, uint32_t rows, uint32_t columns, const SceneSetup& setup,
                        uint64_t frame)
{
    const BoxBounds box = box_bounds(setup, rows, columns, frame);
    return box.rows_hold(pixel.row) && box.columns_hold(pixel.column);
}

bool scene_pixel_on_box(const ScenePixel& pixel, uint32_t rows, uint32_t columns)
{
    return scene_pixel_on_box(pixel, rows, columns, SceneSetup{}, 0);
}

TofSettings settings_for_format(TofSettings settings, const toflib_stream_format& format)
{
    const uint64_t bytes_per_pixel = settings.dataFormat == 5 ? 8 : 4;
    const uint64_t columns = uint64_t{format.FrameWidth} * format.PixelBitCount / 8 / bytes_per_pixel;
    // The frame height selects a, and the columns must divide by it. For 4-byte pixels, a format
    // 960 wide at 16 bits has 480 columns; with 180 rows only a = 4 fits, giving 120 pulses.
    for (const uint32_t a : {1u, 2u, 4u}) {
        const uint64_t pulses = columns / a;
        if (columns % a == 0 && kSceneRawLines / a == format.FrameHeight && pulses >= 1 && pulses <= 0xFFFF) {
            settings.pulsing.interleave = a;
            settings.pulsing.pulsesPerLine = static_cast<uint16_t>(pulses);
            break;
        }
    }
    return settings;
}

InterleaveBy interleave_by_register(uint8_t value)
{
    return (value & 0x03) == 0 ? InterleaveBy::Host : InterleaveBy::Module;
}

std::vector<uint8_t> render_scene(const TofSettings& settings, size_t frame_bytes, InterleaveBy interleave,
                                  const SceneSetup& setup, uint64_t frame)
{
    return SceneRenderer(settings, frame_bytes, interleave).render(setup, frame);
}

SceneRenderer::SceneRenderer(const TofSettings& settings, size_t frame_bytes, InterleaveBy interleave)
    : data_format_(settings.dataFormat),
      pulses_(settings.pulsing.pulsesPerLine),
      interleave_(effective_interleave(settings.pulsing.interleave)),
      frame_bytes_(frame_bytes),
      by_(interleave)
{
    const uint32_t rows = kSceneRawLines / interleave_;
    const uint32_t columns = pulses_ * interleave_;
    reference_.resize(size_t{rows} * columns);
    for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t column = 0; column < columns; ++column) {
            reference_[size_t{row} * columns + column] = reference_range(row, column, rows, columns, data_format_);
        }
    }
}

bool SceneRenderer::draws(const TofSettings& settings, size_t frame_bytes, InterleaveBy interleave) const
{
    return settings.dataFormat == data_format_ && settings.pulsing.pulsesPerLine == pulses_ &&
           effective_interleave(settings.pulsing.interleave) == interleave_ && frame_bytes == frame_bytes_ &&
           interleave == by_;
}

std::vector<uint8_t> SceneRenderer::render(const SceneSetup& setup, uint64_t frame) const
{
    std::vector<uint8_t> out(frame_bytes_, 0);
    if (pulses_ == 0) {
        return out;
    }
    const uint32_t a = interleave_;
    const uint32_t pulses = pulses_;
    const uint32_t channels = data_format_ == 5 ? 4 : 2;
    const uint32_t rows = kSceneRawLines / a;
    const uint32_t columns = pulses * a;
    // The box's range is chosen a half unit deeper than its z so that the
    // host's truncation lands on kSceneBoxZ despite the 16-bit rounding.
    const double box_factor = 1.0 - (kSceneBoxZ + 0.5) / kDepthScale;
    const BoxBounds box = box_bounds(setup, rows, columns, frame);
    // The live scene's patch without returns: the top left sixth of the
    // rows and quarter of the columns.
    const uint32_t patch_rows = rows / 6;
    const uint32_t patch_columns = columns / 4;
    LiveNoise noise(setup.seed, frame);
    uint8_t* const bytes = out.data();
    for (uint32_t line = 0; line < kSceneRawLines; ++line) {
        const uint32_t row = line / a;
        const uint32_t first_column = line % a;
        const bool box_rows = box.rows_hold(row);
        const bool patch_row = row < patch_rows;
        const double* const reference = reference_.data() + size_t{row} * columns;
        // Raw order puts a pixel where it was fired; output order where it
        // belongs in the folded image. Either way the line's pixels lie
        // ever further into the frame: those from the first one past its
        // end on are left out (and draw no noise).
        const size_t line_start = by_ == InterleaveBy::Host ? size_t{line} * pulses
                                                             : size_t{row} * columns + first_column;
        const size_t stride = by_ == InterleaveBy::Host ? 1 : a;
        for (uint32_t pulse = 0; pulse < pulses; ++pulse) {
            const uint32_t column = first_column + pulse * a;
            const size_t at = (line_start + pulse * stride) * channels * 2;
            if (at >= frame_bytes_) {
                break;
            }
            const bool on_box = box_rows && box.columns_hold(column);
            double range = on_box ? reference[column] * box_factor : reference[column];
            auto intensity =
                static_cast<uint16_t>(on_box ? 2800 + (column % 16) * 8 : 900 + (row * 3 + column) % 600);
            if (setup.live) {
                const uint32_t draw = noise.next();
                if ((patch_row && column < patch_columns) || draw % kDropoutOneIn == 0) {
                    range = 0;
                    intensity = 0;
                } else {
                    range += static_cast<int>(draw >> 16) % (2 * kSceneRangeNoise + 1) - kSceneRangeNoise;
                }
            }
            const auto range16 = static_cast<uint16_t>(round_half_away(range));
            if (at + 4 <= frame_bytes_) {
                bytes[at] = static_cast<uint8_t>(range16);
                bytes[at + 1] = static_cast<uint8_t>(range16 >> 8);
                bytes[at + 2] = static_cast<uint8_t>(intensity);
                bytes[at + 3] = static_cast<uint8_t>(intensity >> 8);
            } else {
                // The frame ends within this pixel: whole values only.
                put16(out, at / 2, range16);
                put16(out, at / 2 + 1, intensity);
            }
        }
    }
    return out;
}

}  // namespace lirex::sim
