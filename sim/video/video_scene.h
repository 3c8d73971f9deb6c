#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lirex/toflib.h"
#include "sim/tof_settings.h"

namespace lirex::sim {

// The scene the virtual bridge streams when no frame was pushed: a flat
// wall with a box in front of its middle. Ranges are chosen so that the
// host's depth conversion puts the wall at z = 0 and the box at z = 60.
inline constexpr uint32_t kSceneRawLines = 720;
inline constexpr int kSceneBoxZ = 60;

// Who folds the interleaved raw lines into output lines: the module (its
// interleave register holds a non-zero code) sends its pixels already in
// output order, row after row; with code 0 the host does it, and the module
// sends raw lines as it fires them.
enum class InterleaveBy { Module, Host };

// The module's interleave register: SPI device 4, address 27, low two bits.
InterleaveBy interleave_by_register(uint8_t value);

// Where a module's box stands and whether its scene changes from frame to
// frame. Module k's box fills one cell of a 3 x 3 grid over the image, so
// that frames tell modules apart: the centre for module 1, then the middle
// left, middle right, top centre, bottom centre, top left, top right and
// bottom left cells.
struct SceneSetup {
    uint32_t boxRowThird = 1;     // 0 top .. 2 bottom
    uint32_t boxColumnThird = 1;  // 0 left .. 2 right
    // A live scene: the box travels sideways kSceneBoxColumnsPerFrame
    // output columns a frame, turning at the image's edges; every range
    // carries noise of up to kSceneRangeNoise units either way; the top left
    // patch (a sixth of the rows, a quarter of the columns) and about one
    // pixel in 200 elsewhere send no return (range and intensity 0). All of
    // it follows from the seed and the frame number alone.
    bool live = false;
    uint32_t seed = 0;
};
inline constexpr uint32_t kSceneBoxColumnsPerFrame = 2;
inline constexpr int kSceneRangeNoise = 3;

// The module's settings with the layout a stream format's frames hold: the
// interleave a and pulses p whose output image is the format's FrameWidth x
// PixelBitCount / 8 / bytes-per-pixel columns (a x p) and FrameHeight rows
// (720 raw lines / a). A format that holds no such layout keeps the
// module's pulsing layout.
TofSettings settings_for_format(TofSettings settings, const toflib_stream_format& format);

// The frame for the module's settings (pixels x channels x 16-bit
// little-endian; channel 0 range, 1 intensity), padded with zeros or cut to
// frame_bytes.
std::vector<uint8_t> render_scene(const TofSettings& settings, size_t frame_bytes,
                                  InterleaveBy interleave = InterleaveBy::Host, const SceneSetup& setup = {},
                                  uint64_t frame = 0);

// render_scene for one layout, frame after frame: what depends on the
// layout alone (each pixel's range on the reference plane) is worked out
// once, when the renderer is made, so a live scene's frame costs only what
// changes from frame to frame. Frames are byte for byte render_scene's.
class SceneRenderer {
public:
    SceneRenderer(const TofSettings& settings, size_t frame_bytes, InterleaveBy interleave);

    // Whether this renderer draws frames of that layout.
    bool draws(const TofSettings& settings, size_t frame_bytes, InterleaveBy interleave) const;
    std::vector<uint8_t> render(const SceneSetup& setup, uint64_t frame) const;

private:
    uint32_t data_format_;
    uint32_t pulses_;
    uint32_t interleave_;  // the effective one: 1 to 4
    size_t frame_bytes_;
    InterleaveBy by_;
    std::vector<double> reference_;  // row after row of the output image
};

// The output-pixel row and column of raw line `line`, pulse `pulse` under
// software interleave `interleave`.
struct ScenePixel {
    uint32_t row;
    uint32_t column;
};
ScenePixel scene_pixel(uint32_t line, uint32_t pulse, uint32_t interleave);
SceneSetup scene_setup_of_module(uint32_t number);

// The box's first column in frame `frame` (columns/3 wide).
uint32_t scene_box_column(const SceneSetup& setup, uint32_t columns, uint64_t frame);

// Whether the output pixel lies on the box (the still scene's box without a
// setup).
bool scene_pixel_on_box(const ScenePixel& pixel, uint32_t rows, uint32_t columns);
bool scene_pixel_on_box(const ScenePixel& pixel, uint32_t rows, uint32_t columns, const SceneSetup& setup,
                        uint64_t frame);

}  // namespace lirex::sim
