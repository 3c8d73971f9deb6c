#pragma once

#include <cstddef>
#include <cstdint>

namespace krel::toflib {

// Read-only view over the calibration blob read from the module. It checks
// the header and locates the depth-correction values: the first length / 4
// floats of the data area when the last section descriptor is of kind 5.
// The view never reaches past the bytes that were read: a descriptor table
// or a section running beyond them, or more values than the correction
// table holds, is cut to what lies inside. The caller keeps the blob alive.
class ToFCalData {
public:
    static constexpr uint32_t kSignature = 0xFED1D708;
    static constexpr uint8_t kMaxVersion = 2;
    static constexpr uint32_t kDepthCorrectionKind = 5;
    static constexpr size_t kHeaderBytes = 24;
    static constexpr size_t kDescriptorBytes = 20;
    static constexpr uint32_t kMaxValues = 4'096;  // size of the one-dimensional table

    ToFCalData(const uint8_t* blob, size_t size);

    // True for the right signature and a version of at most 2; otherwise
    // writes the rejection line to standard output. A blob shorter than the
    // header is read as if padded with zeros.
    static bool validate_header(const uint8_t* blob, size_t size);

    uint32_t count() const { return count_; }
    // Offset of the first value inside the blob (meaningful when count > 0).
    size_t values_offset() const { return static_cast<size_t>(begin_ - header_); }
    float value(uint32_t index) const;
    // Copies min(count, capacity) values; returns how many were copied.
    uint32_t copy_values(float* out, uint32_t capacity) const;

private:
    const uint8_t* header_;
    const uint8_t* begin_ = nullptr;  // the values may sit unaligned in the blob
    const uint8_t* end_ = nullptr;
    uint32_t count_ = 0;
};

}  // namespace krel::toflib
