#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace lirex::mcap {

static_assert(std::endian::native == std::endian::little, "MCAP fields are little-endian; so is this host");

// Appends MCAP's primitive fields (little-endian integers, uint32-prefixed
// strings and byte arrays) to a buffer.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { raw(&v, 2); }
    void u32(uint32_t v) { raw(&v, 4); }
    void u64(uint64_t v) { raw(&v, 8); }
    void str(std::string_view s)
    {
        u32(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    void raw(const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    // Reserves a uint32 length and returns where it stands, for a field
    // whose byte length is known only after its entries are written.
    size_t begin_u32_length()
    {
        const size_t at = out_.size();
        u32(0);
        return at;
    }
    void end_u32_length(size_t at)
    {
        const auto length = static_cast<uint32_t>(out_.size() - at - 4);
        std::memcpy(out_.data() + at, &length, 4);
    }
    size_t size() const { return out_.size(); }
    const uint8_t* data_at(size_t at) const { return out_.data() + at; }

private:
    std::vector<uint8_t>& out_;
};

// Reads the same fields from a byte range; every read checks the bounds and
// a failed read leaves the reader failed, so a parser checks once at the
// end of a record instead of after every field.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    bool ok() const { return ok_; }
    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* position() const { return p_; }

    uint8_t u8()
    {
        uint8_t v = 0;
        copy(&v, 1);
        return v;
    }
    uint16_t u16()
    {
        uint16_t v = 0;
        copy(&v, 2);
        return v;
    }
    uint32_t u32()
    {
        uint32_t v = 0;
        copy(&v, 4);
        return v;
    }
    uint64_t u64()
    {
        uint64_t v = 0;
        copy(&v, 8);
        return v;
    }
    std::string str()
    {
        const uint32_t n = u32();
        const uint8_t* p = take(n);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
    }
    // n bytes in place, or null (and failed) when fewer remain.
    const uint8_t* take(uint64_t n)
    {
        if (!ok_ || n > remaining()) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = p_;
        p_ += n;
        return p;
    }

private:
    void copy(void* out, size_t n)
    {
        if (const uint8_t* p = take(n))
            std::memcpy(out, p, n);
    }

    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

}  // namespace lirex::mcap
