/*
 * Finds the depth correction values in a calibration blob and hands them out as floats. The
 * constructor checks the header, looks at the last section descriptor only, and sets a range of
 * values that value() and copy_values() read from. The blob is not copied, so it must outlive the
 * object.
 */
#include "tof/ToFCalData.h"
#include "base/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace krel::toflib {
namespace {

// Little-endian at any alignment: bytes 34 12 00 00 give 0x1234. The casts come first so that the
// shift by 24 is unsigned.
uint32_t read_u32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The header padded with zeros when fewer bytes were read.
struct Header {
    uint8_t bytes[ToFCalData::kHeaderBytes] = {};

    // A blob of 6 bytes keeps its signature and version but reads a section count of 0, which the
    // constructor takes as no data.
    Header(const uint8_t* blob, size_t size)
    {
        if (blob != nullptr) {
            std::memcpy(bytes, blob, std::min(size, sizeof bytes));
        }
    }
    uint32_t signature() const { return read_u32(bytes); }
    uint8_t version() const { return bytes[4]; }
    uint32_t section_count() const { return read_u32(bytes + 8); }
};

}  // namespace

bool ToFCalData::validate_header(const uint8_t* blob, size_t size)
{
    const Header header(blob, size);
    if (header.signature() == kSignature && header.version() <= kMaxVersion) {
        return true;
    }
    krel::log::print(krel::log::Level::Error, "%s : <ERROR>: header->signature = %lx, header->version = %d\n",
                     "ToFCalData::validate_header", static_cast<unsigned long>(header.signature()),
                     static_cast<int>(header.version()));
    return false;
}

ToFCalData::ToFCalData(const uint8_t* blob, size_t size) : header_(blob)
{
    if (blob == nullptr || !validate_header(blob, size)) {
        return;
    }
    const uint64_t sections = Header(blob, size).section_count();
    if (sections == 0) {
        return;
    }
    // 64-bit offsets: a section count from the blob cannot wrap them.
    const uint64_t last_descriptor = kHeaderBytes + kDescriptorBytes * (sections - 1);
    const uint64_t data_begin = kHeaderBytes + kDescriptorBytes * sections;
    // Keeps the descriptor reads below inside the blob and the subtraction for `available` from
    // wrapping.
    if (data_begin > size) {
        return;
    }
    if (read_u32(blob + last_descriptor) != kDepthCorrectionKind) {
        return;
    }
    // Length in bytes to whole floats: 10 declared bytes give 2 values. The smallest of declared,
    // present and kMaxValues wins.
    const uint64_t declared = read_u32(blob + last_descriptor + 4) / 4;
    const uint64_t available = (size - data_begin) / 4;
    count_ = static_cast<uint32_t>(std::min({declared, available, uint64_t{kMaxValues}}));
    if (count_ == 0) {
        return;
    }
    begin_ = blob + data_begin;
    end_ = begin_ + size_t{count_} * 4;
}

float ToFCalData::value(uint32_t index) const
{
    float v = 0.0f;
    if (index < count_) {
        // memcpy because the values may lie unaligned in the blob; an index past the end gives 0.
        std::memcpy(&v, begin_ + size_t{index} * 4, sizeof v);
    }
    return v;
}

uint32_t ToFCalData::copy_values(float* out, uint32_t capacity) const
{
    // With 100 values and room for 64, the first 64 are copied and 64 is returned.
    const uint32_t n = std::min(count_, capacity);
    if (n > 0 && out != nullptr) {
        std::memcpy(out, begin_, size_t{n} * 4);
    }
    return out != nullptr ? n : 0;
}

}  // namespace krel::toflib
