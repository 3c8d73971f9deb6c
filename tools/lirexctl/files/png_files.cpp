/*
 * Encodes 16-bit grey and 8-bit RGB images as PNG in memory, and colours 16-bit values for a
 * preview. The two public encoders only choose the format and the row size; encode_rows checks the
 * dimensions and builds the row pointers, and encode drives libpng, which appends its output to a
 * vector. The preview function returns plain RGB bytes that fit the RGB encoder.
 */
#include "png_files.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "file_error.h"

namespace lirexctl {

namespace {

// libpng calls this with each piece of output. A C++ exception must not pass through its C code,
// so a failed allocation becomes a png_error, which jumps back into encode.
void append_bytes(png_structp png, png_bytep data, png_size_t length)
{
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    try {
        out->insert(out->end(), data, data + length);
    } catch (...) {
        png_error(png, "out of memory");
    }
}

// The output is already in memory. A null pointer in its place would make libpng fall back to its
// own flush for stdio files.
void flush_nothing(png_structp) {}

// libpng reports errors by longjmp: this function holds no object with a
// destructor, so the jump skips nothing that needs cleaning up.
bool encode(std::vector<uint8_t>* out, uint32_t width, uint32_t height, int bit_depth, int colour_type,
            png_bytep* rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr)
        return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Returns zero when the jump point is set and nonzero when libpng jumps back here after an
    // error. It has to come before the calls below, since they can fail that way.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, append_bytes, flush_nothing);
    png_set_IHDR(png, info, width, height, bit_depth, colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // PNG stores 16-bit samples big-endian.
    if (bit_depth == 16 && std::endian::native == std::endian::little)
        png_set_swap(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::vector<uint8_t> encode_rows(uint32_t width, uint32_t height, int bit_depth, int colour_type,
                                 const uint8_t* pixels, size_t row_bytes)
{
    if (width == 0 || height == 0)
        throw FileError("cannot write an image of " + std::to_string(width) + " x " +
                        std::to_string(height) + " pixels");
    // libpng takes an array of row pointers. They point into the caller's pixels, which must
    // therefore stay valid until the encoding is done.
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(pixels + size_t{y} * row_bytes);
    std::vector<uint8_t> out;
    if (!encode(&out, width, height, bit_depth, colour_type, rows.data()))
        throw FileError("the PNG encoder failed");
    return out;
}

struct Rgb {
    float r, g, b;
};

// Stops of the preview scale, near to far.
constexpr std::array<Rgb, 6> kScale = {{{0.10f, 0.05f, 0.45f},
                                        {0.05f, 0.35f, 0.95f},
                                        {0.05f, 0.85f, 0.90f},
                                        {0.35f, 0.90f, 0.25f},
                                        {0.98f, 0.85f, 0.10f},
                                        {0.85f, 0.10f, 0.05f}}};

// Blends linearly between the two nearest stops. t = 0.5 gives pos 2.5, so i = 2 and f = 0.5,
// halfway between the third and fourth stops: (0.20, 0.875, 0.575).
Rgb scale_colour(float t)
{
    const float pos = std::clamp(t, 0.0f, 1.0f) * static_cast<float>(kScale.size() - 1);
    // Capped at the last but one stop, because i + 1 is read too. t = 1 gives i = 4 and f = 1,
    // which is exactly the last stop.
    const size_t i = std::min(static_cast<size_t>(pos), kScale.size() - 2);
    const float f = pos - static_cast<float>(i);
    const Rgb& a = kScale[i];
    const Rgb& b = kScale[i + 1];
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

// Adding 0.5 rounds to the nearest value instead of down: 0.5 becomes 128.
uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

}  // namespace

// The samples are expected in the machine's own byte order, and rows follow each other without
// padding.
std::vector<uint8_t> encode_png_gray16(uint32_t width, uint32_t height, const uint16_t* pixels)
{
    return encode_rows(width, height, 16, PNG_COLOR_TYPE_GRAY, reinterpret_cast<const uint8_t*>(pixels),
                       size_t{width} * 2);
}

std::vector<uint8_t> encode_png_rgb8(uint32_t width, uint32_t height, const uint8_t* rgb)
{
    return encode_rows(width, height, 8, PNG_COLOR_TYPE_RGB, rgb, size_t{width} * 3);
}

// Stretches the scale between the lowest and highest nonzero values, so the same value can get
// another colour in another image. Zeros are left out of the range and stay black.
std::vector<uint8_t> colour_map_preview(const uint16_t* values, size_t count)
{
    uint16_t lo = std::numeric_limits<uint16_t>::max();
    uint16_t hi = 0;
    for (size_t i = 0; i < count; ++i) {
        if (values[i] == 0)
            continue;
        lo = std::min(lo, values[i]);
        hi = std::max(hi, values[i]);
    }
    // When all nonzero values are equal, a span of 1 avoids a division by zero and they get the
    // first stop's colour. With no nonzero value, lo stays above hi, but the loop below then uses
    // neither.
    const float span = hi > lo ? static_cast<float>(hi - lo) : 1.0f;
    std::vector<uint8_t> rgb(count * 3, 0);
    for (size_t i = 0; i < count; ++i) {
        if (values[i] == 0)
            continue;
        // With values from 1000 to 3000, 2000 lands at 0.5, the middle of the scale.
        const Rgb c = scale_colour(static_cast<float>(values[i] - lo) / span);
        rgb[i * 3] = to_byte(c.r);
        rgb[i * 3 + 1] = to_byte(c.g);
        rgb[i * 3 + 2] = to_byte(c.b);
    }
    return rgb;
}

}  // namespace lirexctl
