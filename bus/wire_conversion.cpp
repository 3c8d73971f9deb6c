/*
 * Converts point clouds and images between the plain message types and the generated DDS types.
 * Outbound, to_wire fills a wire sample with pointers into the message instead of copying its
 * strings and data, so the message must stay alive and unchanged until the sample is written.
 * Inbound, from_wire copies everything out of the sample, and the result no longer depends on it.
 */
#include "bus/wire_conversion.h"

#include <string>

namespace lirex::bus {
namespace {

// The generated types hold non-const pointers; a writer only reads them.
char* borrow(const std::string& s)
{
    return const_cast<char*>(s.c_str());
}

// The release flag stays false because the sequence does not own the bytes: they belong to the
// container behind the span.
dds_sequence_uint8 borrow(std::span<const uint8_t> data)
{
    dds_sequence_uint8 seq{};
    seq._maximum = static_cast<uint32_t>(data.size());
    seq._length = static_cast<uint32_t>(data.size());
    seq._buffer = const_cast<uint8_t*>(data.data());
    seq._release = false;
    return seq;
}

std_msgs_msg_dds__Header_ borrow(const Header& h)
{
    std_msgs_msg_dds__Header_ w{};
    w.stamp_.sec_ = h.stamp.sec;
    w.stamp_.nanosec_ = h.stamp.nanosec;
    w.frame_id_ = borrow(h.frame_id);
    return w;
}

// A null frame id becomes an empty string, since a std::string cannot be built from a null
// pointer.
Header header_from(const std_msgs_msg_dds__Header_& w)
{
    return {{w.stamp_.sec_, w.stamp_.nanosec_}, w.frame_id_ != nullptr ? w.frame_id_ : ""};
}

// The view is set even for an empty sequence, and only after the assign, which may move the
// buffer. Moving the vector out with its Owned keeps the heap buffer, so the view stays valid.
template <typename Message>
void copy_data(Owned<Message>& owned, const dds_sequence_uint8& seq)
{
    if (seq._length != 0 && seq._buffer != nullptr) {
        owned.data.assign(seq._buffer, seq._buffer + seq._length);
    }
    owned.message.data = owned.data;
}

}  // namespace

void to_wire(const PointCloud2& m, WireCloud& wire)
{
    wire.fields.clear();
    for (const PointField& f : m.fields) {
        sensor_msgs_msg_dds__PointField_ w{};
        w.name_ = borrow(f.name);
        w.offset_ = f.offset;
        w.datatype_ = f.datatype;
        w.count_ = f.count;
        wire.fields.push_back(w);
    }
    // The field list must be complete here: push_back may reallocate, and the sample keeps the raw
    // pointer from data(). Resetting the sample drops pointers left from an earlier message when
    // the wire object is reused.
    auto& s = wire.sample;
    s = {};
    s.header_ = borrow(m.header);
    s.height_ = m.height;
    s.width_ = m.width;
    s.fields_._maximum = static_cast<uint32_t>(wire.fields.size());
    s.fields_._length = static_cast<uint32_t>(wire.fields.size());
    s.fields_._buffer = wire.fields.data();
    s.fields_._release = false;
    s.is_bigendian_ = m.is_bigendian;
    s.point_step_ = m.point_step;
    s.row_step_ = m.row_step;
    s.data_ = borrow(m.data);
    s.is_dense_ = m.is_dense;
}

void to_wire(const Image& m, WireImage& wire)
{
    auto& s = wire.sample;
    s = {};
    s.header_ = borrow(m.header);
    s.height_ = m.height;
    s.width_ = m.width;
    s.encoding_ = borrow(m.encoding);
    s.is_bigendian_ = m.is_bigendian;
    s.step_ = m.step;
    s.data_ = borrow(m.data);
}

Owned<PointCloud2> from_wire(const sensor_msgs_msg_dds__PointCloud2_& s)
{
    Owned<PointCloud2> owned;
    PointCloud2& m = owned.message;
    m.header = header_from(s.header_);
    m.height = s.height_;
    m.width = s.width_;
    for (uint32_t i = 0; i < s.fields_._length; ++i) {
        const auto& f = s.fields_._buffer[i];
        m.fields.push_back({f.name_ != nullptr ? f.name_ : "", f.offset_, f.datatype_, f.count_});
    }
    m.is_bigendian = s.is_bigendian_;
    m.point_step = s.point_step_;
    m.row_step = s.row_step_;
    m.is_dense = s.is_dense_;
    copy_data(owned, s.data_);
    return owned;
}

Owned<Image> from_wire(const sensor_msgs_msg_dds__Image_& s)
{
    Owned<Image> owned;
    Image& m = owned.message;
    m.header = header_from(s.header_);
    m.height = s.height_;
    m.width = s.width_;
    m.encoding = s.encoding_ != nullptr ? s.encoding_ : "";
    m.is_bigendian = s.is_bigendian_;
    m.step = s.step_;
    copy_data(owned, s.data_);
    return owned;
}

}  // namespace lirex::bus
