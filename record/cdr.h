#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

// ROS 2's message encoding: XCDR1 (plain CDR) little-endian behind the
// 4-byte encapsulation header 00 01 00 00. Primitives are aligned to their
// own size (8-byte ones to 8, as XCDR1 wants) counted from the end of the
// header; strings are a uint32 length that includes the terminating NUL;
// sequences are a uint32 element count followed by the elements. The one
// place that writes and reads CDR in the recordings.
namespace lirex::record {

class CdrWriter {
public:
    // Appends to out, starting with the encapsulation header.
    explicit CdrWriter(std::vector<uint8_t>& out) : out_(out), origin_(out.size() + 4)
    {
        const uint8_t header[4] = {0x00, 0x01, 0x00, 0x00};
        out_.insert(out_.end(), header, header + 4);
    }

    void u8(uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u16(uint16_t v) { put(v); }
    void u32(uint32_t v) { put(v); }
    void i32(int32_t v) { put(v); }
    void u64(uint64_t v) { put(v); }
    void i64(int64_t v) { put(v); }
    void f32(float v) { put(v); }
    void f64(double v) { put(v); }
    void string(std::string_view s)
    {
        u32(static_cast<uint32_t>(s.size() + 1));
        out_.insert(out_.end(), s.begin(), s.end());
        out_.push_back(0);
    }
    // A uint8[] sequence.
    void bytes(const void* data, size_t size)
    {
        u32(static_cast<uint32_t>(size));
        const auto* p = static_cast<const uint8_t*>(data);
        out_.insert(out_.end(), p, p + size);
    }
    // The count of a sequence whose elements the caller writes next.
    void sequence(uint32_t count) { u32(count); }
    // Reserves size bytes of a uint8[] sequence and returns where they
    // start, for data converted straight into the message.
    uint8_t* reserve_bytes(size_t size)
    {
        u32(static_cast<uint32_t>(size));
        const size_t at = out_.size();
        out_.resize(at + size);
        return out_.data() + at;
    }

private:
    template <typename T>
    void put(T v)
    {
        align(sizeof(T));
        const size_t at = out_.size();
        out_.resize(at + sizeof(T));
        std::memcpy(out_.data() + at, &v, sizeof(T));
    }
    void align(size_t n)
    {
        const size_t pad = (n - (out_.size() - origin_) % n) % n;
        out_.insert(out_.end(), pad, 0);
    }

    std::vector<uint8_t>& out_;
    size_t origin_;
};

// Reads the same encoding; every read checks the bounds, and a failed read
// leaves the reader failed (check ok() at the end).
class CdrReader {
public:
    CdrReader(const uint8_t* data, size_t size) : p_(data), size_(size)
    {
        // Little-endian plain CDR only (00 01); anything else is refused.
        if (size < 4 || data[0] != 0x00 || data[1] != 0x01)
            ok_ = false;
        at_ = 4;
    }

    bool ok() const { return ok_; }
    uint8_t u8()
    {
        uint8_t v = 0;
        get(v);
        return v;
    }
    bool boolean() { return u8() != 0; }
    uint16_t u16() { return value<uint16_t>(); }
    uint32_t u32() { return value<uint32_t>(); }
    int32_t i32() { return value<int32_t>(); }
    uint64_t u64() { return value<uint64_t>(); }
    int64_t i64() { return value<int64_t>(); }
    float f32() { return value<float>(); }
    std::string string()
    {
        const uint32_t n = u32();
        const uint8_t* p = take(n);
        if (p == nullptr || n == 0 || p[n - 1] != 0) {
            ok_ = false;
            return {};
        }
        return std::string(reinterpret_cast<const char*>(p), n - 1);
    }
    // A uint8[] sequence in place.
    const uint8_t* bytes(size_t* size)
    {
        const uint32_t n = u32();
        const uint8_t* p = take(n);
        *size = p != nullptr ? n : 0;
        return p;
    }
    uint32_t sequence() { return u32(); }

private:
    template <typename T>
    T value()
    {
        T v{};
        get(v);
        return v;
    }
    template <typename T>
    void get(T& v)
    {
        const size_t pad = (sizeof(T) - (at_ - 4) % sizeof(T)) % sizeof(T);
        if (take(pad) == nullptr && pad != 0)
            return;
        if (const uint8_t* p = take(sizeof(T)))
            std::memcpy(&v, p, sizeof(T));
    }
    const uint8_t* take(size_t n)
    {
        if (!ok_ || n > size_ - at_) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = p_ + at_;
        at_ += n;
        return p;
    }

    const uint8_t* p_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace lirex::record
