/*
 * Converts between the plain messages and the generated DDS types, borrowing on the way out and
 * copying on the way in. Each to_wire fills a sample whose strings and buffers point into the
 * message, while arrays of nested structs are built in vectors of the wire object, so both must
 * outlive the write. A sequence takes its pointer from such a vector only once the vector is full,
 * because growth could move the elements. The from_wire functions copy what they read, so their
 * results do not depend on the received sample.
 */
#include "bus/wire_conversion.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace lirex::bus {
namespace {

// The generated types hold non-const pointers; a writer only reads them.
char* borrow(const std::string& s)
{
    return const_cast<char*>(s.c_str());
}

// With _release false the DDS library does not free the buffer, which still belongs to the
// message. An empty span gives a sequence of length 0.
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

Header header_from(const std_msgs_msg_dds__Header_& w)
{
    // A null frame id becomes an empty string, because building a std::string from a null pointer
    // is undefined.
    return {{w.stamp_.sec_, w.stamp_.nanosec_}, w.frame_id_ != nullptr ? w.frame_id_ : ""};
}

// The size is checked at run time: a shorter Gid would make memcpy read past its end, and a longer
// one would be cut. For example, 24 bytes against a 16-byte data_ throws.
template <typename GidT>
GidT gid_to_wire(const Gid& g)
{
    GidT w{};
    if (g.data.size() != sizeof w.data_) {
        throw std::invalid_argument("a Gid of " + std::to_string(g.data.size()) + " bytes where the type holds " +
                                    std::to_string(sizeof w.data_));
    }
    std::memcpy(w.data_, g.data.data(), sizeof w.data_);
    return w;
}

// Takes a non-const vector so that the sequence can hold a plain pointer. The pointer holds only
// until the vector grows, is cleared or is destroyed, so call this after the last push_back.
template <typename Seq, typename T>
Seq borrow_seq(std::vector<T>& v)
{
    Seq seq{};
    seq._maximum = static_cast<uint32_t>(v.size());
    seq._length = static_cast<uint32_t>(v.size());
    seq._buffer = v.data();
    seq._release = false;
    return seq;
}

// Lays the Gid lists out flat, two vectors a node: node i has its readers at gids[2 * i] and its
// writers at gids[2 * i + 1]. If a Gid of the wrong size throws midway, the sample's node sequence
// is still empty, since it is set last.
template <typename Wire>
void entities_to_wire(const ParticipantEntitiesInfo& m, Wire& wire)
{
    using GidT = typename decltype(wire.gids)::value_type::value_type;
    using Seq = decltype(wire.nodes[0].writer_gid_seq_);
    wire.nodes.clear();
    wire.gids.clear();
    // Needed for correctness, not just speed: `readers` is a reference into gids and is used again
    // after the second emplace_back, which would leave it dangling if gids had to grow. Three
    // nodes reserve the six places they fill.
    wire.gids.reserve(m.node_entities_info_seq.size() * 2);
    wire.sample = {};
    wire.sample.gid_ = gid_to_wire<GidT>(m.gid);
    for (const NodeEntitiesInfo& n : m.node_entities_info_seq) {
        auto& readers = wire.gids.emplace_back();
        for (const Gid& g : n.reader_gid_seq) {
            readers.push_back(gid_to_wire<GidT>(g));
        }
        auto& writers = wire.gids.emplace_back();
        for (const Gid& g : n.writer_gid_seq) {
            writers.push_back(gid_to_wire<GidT>(g));
        }
        typename decltype(wire.nodes)::value_type node{};
        node.node_namespace_ = borrow(n.node_namespace);
        node.node_name_ = borrow(n.node_name);
        node.reader_gid_seq_ = borrow_seq<Seq>(readers);
        node.writer_gid_seq_ = borrow_seq<Seq>(writers);
        wire.nodes.push_back(node);
    }
    wire.sample.node_entities_info_seq_ =
        borrow_seq<decltype(wire.sample.node_entities_info_seq_)>(wire.nodes);
}

// Copies the bytes first and then points the message's view at the copy. Moving the Owned
// afterwards keeps the view valid, because a moved vector hands over its heap buffer instead of
// copying it.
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
    auto& s = wire.sample;
    // Clears what an earlier conversion left, so a wire object can be used again without stale
    // pointers.
    s = {};
    s.header_ = borrow(m.header);
    s.height_ = m.height;
    s.width_ = m.width;
    // Read after the loop, when wire.fields has its final address and size.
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

void to_wire(const TFMessage& m, WireTransforms& wire)
{
    wire.transforms.clear();
    for (const TransformStamped& t : m.transforms) {
        geometry_msgs_msg_dds__TransformStamped_ w{};
        w.header_ = borrow(t.header);
        w.child_frame_id_ = borrow(t.child_frame_id);
        // Filled by position, so the values must follow the member order of the generated structs:
        // x, y, z, and for the rotation w last.
        w.transform_.translation_ = {t.transform.translation.x, t.transform.translation.y, t.transform.translation.z};
        w.transform_.rotation_ = {t.transform.rotation.x, t.transform.rotation.y, t.transform.rotation.z,
                                  t.transform.rotation.w};
        wire.transforms.push_back(w);
    }
    wire.sample = {};
    wire.sample.transforms_ = borrow_seq<decltype(wire.sample.transforms_)>(wire.transforms);
}

void to_wire(const ParticipantEntitiesInfo& m, WireEntitiesInfo16& wire)
{
    entities_to_wire(m, wire);
}

void to_wire(const ParticipantEntitiesInfo& m, WireEntitiesInfo24& wire)
{
    entities_to_wire(m, wire);
}

// The field names and the point data are both copied, so the sample may be given back to the DDS
// once this returns.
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

TFMessage from_wire(const tf2_msgs_msg_dds__TFMessage_& s)
{
    TFMessage m;
    for (uint32_t i = 0; i < s.transforms_._length; ++i) {
        const auto& w = s.transforms_._buffer[i];
        const auto& t = w.transform_.translation_;
        const auto& r = w.transform_.rotation_;
        m.transforms.push_back({header_from(w.header_),
                                w.child_frame_id_ != nullptr ? w.child_frame_id_ : "",
                                {{t.x_, t.y_, t.z_}, {r.x_, r.y_, r.z_, r.w_}}});
    }
    return m;
}

}  // namespace lirex::bus
