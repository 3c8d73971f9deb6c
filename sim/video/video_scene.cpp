/*
 * Computes the frames of the bridge's own scene. settings_for_format turns a stream format into an
 * interleave and a pulse count; render_scene then walks the raw lines and pulses, maps each to an
 * output pixel, and works out range and intensity there. Both storage orders take their values
 * from the output pixel, so folding raw lines gives the same picture as the module's own order. No
 * state is kept between calls.
 */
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

}  // namespace

ScenePixel scene_pixel(uint32_t line, uint32_t pulse, uint32_t interleave)
{
    const uint32_t a = effective_interleave(interleave);
    return {line / a, line % a + pulse * a};
}

bool scene_pixel_on_box(const ScenePixel& pixel, uint32_t rows, uint32_t columns)
{
    return pixel.row >= rows / 3 && pixel.row < rows * 2 / 3 && pixel.column >= columns / 3 &&
           pixel.column < columns * 2 / 3;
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

std::vector<uint8_t> render_scene(const TofSettings& settings, size_t frame_bytes, InterleaveBy interleave)
{
    std::vector<uint8_t> frame(frame_bytes, 0);
    const uint32_t pulses = settings.pulsing.pulsesPerLine;
    const uint32_t a = effective_interleave(settings.pulsing.interleave);
    const uint32_t channels = settings.dataFormat == 5 ? 4 : 2;
    const uint32_t rows = kSceneRawLines / a;
    const uint32_t columns = pulses * a;
    if (pulses == 0) {
        return frame;
    }
    // The box's range is chosen a half unit deeper than its z so that the
    // host's truncation lands on kSceneBoxZ despite the 16-bit rounding.
    const double box_factor = 1.0 - (kSceneBoxZ + 0.5) / kDepthScale;
    for (uint32_t line = 0; line < kSceneRawLines; ++line) {
        for (uint32_t pulse = 0; pulse < pulses; ++pulse) {
            const ScenePixel pixel = scene_pixel(line, pulse, a);
            // Raw order puts the pixel where it was fired; output order where
            // it belongs in the folded image.
            const size_t position = interleave == InterleaveBy::Host
                                        ? static_cast<size_t>(line) * pulses + pulse
                                        : static_cast<size_t>(pixel.row) * columns + pixel.column;
            const size_t first = position * channels;
            if (first * 2 >= frame_bytes) {
                continue;
            }
            const bool on_box = scene_pixel_on_box(pixel, rows, columns);
            const double ref =
                reference_range(pixel.row, pixel.column, rows, columns, settings.dataFormat);
            const double range = on_box ? ref * box_factor : ref;
            // The box gives 2800 to 2920 and the wall 900 to 1499, so intensity alone tells them
            // apart.
            const auto intensity = static_cast<uint16_t>(
                on_box ? 2800 + (pixel.column % 16) * 8 : 900 + (pixel.row * 3 + pixel.column) % 600);
            put16(frame, first, static_cast<uint16_t>(std::lround(range)));
            put16(frame, first + 1, intensity);
        }
    }
    return frame;
}

}  // namespace lirex::sim
