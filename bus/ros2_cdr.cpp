/*
 * Serialises the bus's messages into little-endian CDR byte vectors. Each cdr_of overload makes
 * one CdrWriter, feeds it the members in wire order and takes the buffer with finish(). The writer
 * pads before each number according to the bytes already written, so swapping, adding or leaving
 * out a call shifts everything after it. Lengths and Gid sizes are checked on the way, and a
 * violation throws instead of giving a malformed message.
 */
#include "bus/ros2_cdr.h"

#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lirex::bus {
namespace {

static_assert(std::endian::native == std::endian::little,
              "the CDR writer copies members in the host's byte order, which must be little-endian");

// Alignment counts from the first byte after the encapsulation header.
constexpr size_t kHeaderBytes = 4;

// Grows one buffer that starts with the encapsulation header. Numbers are aligned to their own
// size, raw bytes are appended without padding, and finish() ends the writer's use.
class CdrWriter {
public:
    explicit CdrWriter(size_t expected_bytes)
    {
        bytes_.reserve(kHeaderBytes + expected_bytes + 64);
        // CDR_LE, options 0 until the padding is known.
        bytes_ = {0x00, 0x01, 0x00, 0x00};
    }

    void u8(uint8_t v) { bytes_.push_back(v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u32(uint32_t v) { primitive(v); }
    void i32(int32_t v) { primitive(v); }
    void f64(double v) { primitive(v); }
    void fixed(std::span<const uint8_t> data) { append(data.data(), data.size()); }

    // An empty string still takes five bytes: the length 1 and the NUL. "x" is written as the
    // length 2, then 'x' and the NUL.
    void string(const std::string& s)
    {
        // The length counts the terminating NUL.
        u32(checked_length(s.size() + 1));
        append(s.data(), s.size());
        u8(0);
    }

    void octets(std::span<const uint8_t> data)
    {
        u32(checked_length(data.size()));
        append(data.data(), data.size());
    }

    // Callable only on an rvalue, because it moves the buffer out. With 13 bytes after the header,
    // 13 % 4 is 1, so 3 zero bytes are added and the header's last byte becomes 3; with 12 nothing
    // is added.
    std::vector<uint8_t> finish() &&
    {
        const size_t pad = (4 - (bytes_.size() - kHeaderBytes) % 4) % 4;
        bytes_.resize(bytes_.size() + pad, 0);
        bytes_[3] = static_cast<uint8_t>(pad);
        return std::move(bytes_);
    }

private:
    template <typename T>
    void primitive(T v)
    {
        align(sizeof(T));
        append(&v, sizeof(T));
    }

    // Pads with zeros up to the next multiple of n. After a string "x" at offset 0, 6 bytes are
    // written, so a u32 gets 2 bytes of padding; at offset 8 the outer % n turns 4 into 0. Leaving
    // the header out of the count matters for f64, whose offsets in the whole buffer are 4 past a
    // multiple of 8.
    void align(size_t n)
    {
        const size_t at = bytes_.size() - kHeaderBytes;
        bytes_.resize(bytes_.size() + (n - at % n) % n, 0);
    }

    void append(const void* data, size_t size)
    {
        const size_t at = bytes_.size();
        bytes_.resize(at + size);
        // An empty span may have a null data pointer, which memcpy must not be given even for zero
        // bytes.
        if (size != 0) {
            std::memcpy(bytes_.data() + at, data, size);
        }
    }

    static uint32_t checked_length(size_t n)
    {
        if (n > UINT32_MAX) {
            throw std::length_error("a CDR sequence holds at most 2^32 - 1 elements");
        }
        return static_cast<uint32_t>(n);
    }

    std::vector<uint8_t> bytes_;
};

void header(CdrWriter& w, const Header& h)
{
    w.i32(h.stamp.sec);
    w.u32(h.stamp.nanosec);
    w.string(h.frame_id);
}

// A Gid goes out as bare bytes without a length, so a reader could not notice one of another size
// and would misread all that follows.
void gid(CdrWriter& w, const Gid& g, size_t size)
{
    if (g.data.size() != size) {
        throw std::invalid_argument("a Gid of " + std::to_string(g.data.size()) + " bytes among Gids of " +
                                    std::to_string(size));
    }
    w.fixed(g.data);
}

void gids(CdrWriter& w, const std::vector<Gid>& seq, size_t size)
{
    w.u32(static_cast<uint32_t>(seq.size()));
    for (const Gid& g : seq) {
        gid(w, g, size);
    }
}

}  // namespace

std::vector<uint8_t> cdr_of(const PointCloud2& m)
{
    CdrWriter w(m.data.size());
    header(w, m.header);
    // From here on the order is that of the PointCloud2 definition; the field list has its count
    // in front, and is_dense comes after the data.
    w.u32(m.height);
    w.u32(m.width);
    w.u32(static_cast<uint32_t>(m.fields.size()));
    for (const PointField& f : m.fields) {
        w.string(f.name);
        w.u32(f.offset);
        w.u8(f.datatype);
        w.u32(f.count);
    }
    w.boolean(m.is_bigendian);
    w.u32(m.point_step);
    w.u32(m.row_step);
    w.octets(m.data);
    w.boolean(m.is_dense);
    return std::move(w).finish();
}

std::vector<uint8_t> cdr_of(const Image& m)
{
    CdrWriter w(m.data.size());
    header(w, m.header);
    w.u32(m.height);
    w.u32(m.width);
    w.string(m.encoding);
    w.u8(m.is_bigendian);
    w.u32(m.step);
    w.octets(m.data);
    return std::move(w).finish();
}

std::vector<uint8_t> cdr_of(const TFMessage& m)
{
    // The 96 bytes per transform only size the reservation; longer frame names make the buffer
    // grow.
    CdrWriter w(m.transforms.size() * 96);
    w.u32(static_cast<uint32_t>(m.transforms.size()));
    for (const TransformStamped& t : m.transforms) {
        header(w, t.header);
        w.string(t.child_frame_id);
        w.f64(t.transform.translation.x);
        w.f64(t.transform.translation.y);
        w.f64(t.transform.translation.z);
        w.f64(t.transform.rotation.x);
        w.f64(t.transform.rotation.y);
        w.f64(t.transform.rotation.z);
        w.f64(t.transform.rotation.w);
    }
    return std::move(w).finish();
}

std::vector<uint8_t> cdr_of(const ParticipantEntitiesInfo& m)
{
    // The participant's Gid sets the size that the readers' and writers' Gids below must match.
    const size_t size = m.gid.data.size();
    CdrWriter w(256);
    w.fixed(m.gid.data);
    w.u32(static_cast<uint32_t>(m.node_entities_info_seq.size()));
    for (const NodeEntitiesInfo& n : m.node_entities_info_seq) {
        w.string(n.node_namespace);
        w.string(n.node_name);
        gids(w, n.reader_gid_seq, size);
        gids(w, n.writer_gid_seq, size);
    }
    return std::move(w).finish();
}

}  // namespace lirex::bus
