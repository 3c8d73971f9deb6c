#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// Sizes of the frame pipeline's fixed tables. Every layout the pipeline
// takes in (pulsing configuration, data format, stream format, preset) is
// checked against them before it indexes anything.
namespace krel::toflib {

static_assert(std::endian::native == std::endian::little,
              "raw ToF samples are little-endian 16-bit values read in place");

inline constexpr size_t kFrameBufferBytes = 2'257'924;  // one raw frame
inline constexpr uint32_t kMaxPixels = 282'240;         // per-pixel geometry tables
inline constexpr uint32_t kMaxPulsesEffective = 1'440;  // output pulses per line
inline constexpr uint32_t kMaxLinesEffective = 784;     // output lines
inline constexpr uint32_t kMaxChannels = 4;             // data format 5
inline constexpr uint32_t kMaxStreamFormats = 16;

// The largest layout (every pixel with four 16-bit values) fits the frame
// buffer, so a layout within the pixel limit never overruns it.
static_assert(size_t{kMaxPixels} * kMaxChannels * 2 <= kFrameBufferBytes);

}  // namespace krel::toflib
