#pragma once

#include <cstddef>
#include <cstdint>

namespace lirex::mcap {

// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320), the checksum MCAP
// uses for chunks, the data section and the summary. Incremental: start
// with 0 and feed the previous result back in. Runs on the carry-less
// multiply unit where the processor has one, else on tables.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// The CRC of A followed by B from the CRCs of A and B and B's length, without
// reading either again: the writer checksums each chunk once and derives
// the data section's CRC from it.
uint32_t crc32_combine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b);

// The two implementations behind crc32_update, for the tests that hold them
// against each other. crc32_clmul_update may only be called when
// crc32_clmul_available().
uint32_t crc32_table_update(uint32_t crc, const void* data, size_t size);
uint32_t crc32_clmul_update(uint32_t crc, const void* data, size_t size);
bool crc32_clmul_available();

class Crc32 {
public:
    void update(const void* data, size_t size) { value_ = crc32_update(value_, data, size); }
    // Appends bytes whose CRC is already known.
    void append(uint32_t crc, uint64_t size) { value_ = crc32_combine(value_, crc, size); }
    uint32_t value() const { return value_; }

private:
    uint32_t value_ = 0;
};

}  // namespace lirex::mcap
