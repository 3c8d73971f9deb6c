#pragma once

#include <cstddef>
#include <cstdint>

namespace lirex::mcap {

// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), the checksum MCAP
// uses for chunks, the data section and the summary. Incremental: start
// with 0 and feed the previous result back in.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

class Crc32 {
public:
    void update(const void* data, size_t size) { value_ = crc32_update(value_, data, size); }
    uint32_t value() const { return value_; }

private:
    uint32_t value_ = 0;
};

}  // namespace lirex::mcap
