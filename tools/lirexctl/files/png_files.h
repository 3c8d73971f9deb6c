#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lirexctl {

// PNG encodings through libpng. Each returns the file's bytes; FileError on
// an encoder failure.
std::vector<uint8_t> encode_png_gray16(uint32_t width, uint32_t height, const uint16_t* pixels);
std::vector<uint8_t> encode_png_rgb8(uint32_t width, uint32_t height, const uint8_t* rgb);

// An 8-bit RGB preview of 16-bit values: the range from the smallest to the
// largest non-zero value is spread over a blue-to-red colour scale; zero
// (no return) stays black.
std::vector<uint8_t> colour_map_preview(const uint16_t* values, size_t count);

}  // namespace lirexctl
