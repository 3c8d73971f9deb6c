/*
 * Turns raw frames and settings into CDR bytes and back, and supplies the ros2msg texts that let
 * generic tools read them. CDR carries no field names, so the schema text, the encoder and the
 * decoder of a message must agree on the order and width of its fields, and a change to one has to
 * be made in the other two. The header and layout helpers serve both message types, so a change
 * there alters both. Schema texts are built on first use and then kept.
 */
#include "record/messages.h"

#include "record/cdr.h"

namespace lirex::record {

namespace {

// In a ros2msg text this line stands between definitions. It needs a line to itself, so whatever
// comes before it has to end in a newline.
constexpr std::string_view kSeparator =
    "================================================================================\n";

constexpr std::string_view kHeaderDefinition =
    "MSG: std_msgs/Header\n"
    "builtin_interfaces/Time stamp\n"
    "string frame_id\n";

constexpr std::string_view kTimeDefinition =
    "MSG: builtin_interfaces/Time\n"
    "int32 sec\n"
    "uint32 nanosec\n";

// Joins body, Header and Time, then more if given, with a separator before each added part. Time
// is included because Header uses it and the text has to spell out nested types too. more starts
// with its own MSG: line; when empty, neither it nor its separator is added.
std::string with_header(std::string_view body, std::string_view more = {})
{
    std::string text(body);
    text += kSeparator;
    text += kHeaderDefinition;
    text += kSeparator;
    text += kTimeDefinition;
    if (!more.empty()) {
        text += kSeparator;
        text += more;
    }
    return text;
}

const std::string& raw_frame_text()
{
    // A function-local static is built once, even with several threads calling, and stays where it
    // is. schema_text() relies on that, as it hands out a view into it.
    static const std::string text = with_header(
        "# One raw frame exactly as the module's video bridge delivered it.\n"
        "# header.stamp is the capture time (CLOCK_REALTIME).\n"
        "std_msgs/Header header\n"
        "uint64 sequence        # capture sequence number; a gap means frames lost before the host\n"
        "int64 monotonic_ns     # capture time on CLOCK_MONOTONIC\n"
        "int64 realtime_ns      # the same instant on CLOCK_REALTIME\n"
        "uint64 dropped_before  # frames the host queue dropped before this one\n"
        "uint32 data_format     # the module's data format, 1..5\n"
        "uint32 channels        # values per pixel\n"
        "uint32 interleave\n"
        "uint32 pulsing_param\n"
        "uint32 pulses\n"
        "uint32 lines\n"
        "uint32 pulses_effective  # output pulses (image width)\n"
        "uint32 lines_effective   # output lines (image height)\n"
        "uint32 samples\n"
        "uint32 bytes_per_pixel\n"
        "uint8[] data           # 16-bit little-endian samples\n");
    return text;
}

const std::string& settings_text()
{
    // The layout and the pulsing settings both have an interleave and a pulsing parameter, so the
    // names differ: pulsing_interleave and pulsing_param come from m.pulsing, interleave and
    // layout_pulsing_param from m.layout.
    static const std::string text = with_header(
        "# The module's settings, the calibration block and the stream format,\n"
        "# in force from header.stamp on.\n"
        "std_msgs/Header header\n"
        "string reason            # \"start\" or what changed\n"
        "bool module_settings     # the fields up to dout_b_scale were read from the module\n"
        "uint32 sensing_state\n"
        "uint32 data_interface\n"
        "uint32 pulsing_mode\n"
        "uint16 pulses_per_line\n"
        "uint32 pulsing_interleave\n"
        "uint32 pulsing_param\n"
        "int32 pulsing_extra1\n"
        "int32 pulsing_extra2\n"
        "uint32 tx_fall\n"
        "uint32 tx_rise\n"
        "uint32 dout_b_scale\n"
        "uint32 data_format\n"
        "uint32 interleave\n"
        "uint32 layout_pulsing_param\n"
        "uint32 pulses\n"
        "uint32 lines\n"
        "uint32 pulses_effective\n"
        "uint32 lines_effective\n"
        "uint32 samples\n"
        "uint32 bytes_per_pixel\n"
        "bool host_interleave\n"
        "lirex_msgs/StreamFormat[] stream_formats\n"
        "int32 stream_format_index  # -1 when not known\n"
        "uint8[] calibration\n",
        "MSG: lirex_msgs/StreamFormat\n"
        "uint32 frame_width\n"
        "uint32 frame_height\n"
        "uint32 pixel_bit_count\n"
        "uint32 avg_time_per_frame\n");
    return text;
}

const std::string& point_cloud_text()
{
    // A type name without a package, such as PointField, resolves to the package of the enclosing
    // message, so the appended definition is named sensor_msgs/PointField.
    static const std::string text = with_header(
        "std_msgs/Header header\n"
        "uint32 height\n"
        "uint32 width\n"
        "PointField[] fields\n"
        "bool is_bigendian\n"
        "uint32 point_step\n"
        "uint32 row_step\n"
        "uint8[] data\n"
        "bool is_dense\n",
        "MSG: sensor_msgs/PointField\n"
        "uint8 INT8    = 1\n"
        "uint8 UINT8   = 2\n"
        "uint8 INT16   = 3\n"
        "uint8 UINT16  = 4\n"
        "uint8 INT32   = 5\n"
        "uint8 UINT32  = 6\n"
        "uint8 FLOAT32 = 7\n"
        "uint8 FLOAT64 = 8\n"
        "string name\n"
        "uint32 offset\n"
        "uint8  datatype\n"
        "uint32 count\n");
    return text;
}

const std::string& image_text()
{
    static const std::string text = with_header(
        "std_msgs/Header header\n"
        "uint32 height\n"
        "uint32 width\n"
        "string encoding\n"
        "uint8 is_bigendian\n"
        "uint32 step\n"
        "uint8[] data\n");
    return text;
}

void header(CdrWriter& w, int64_t realtime_ns, std::string_view frame_id)
{
    // builtin_interfaces/Time: seconds and a non-negative nanosecond part.
    int64_t sec = realtime_ns / 1'000'000'000;
    int64_t nsec = realtime_ns % 1'000'000'000;
    // Division rounds towards zero, so a time before 1970 can leave a negative remainder. For -1
    // ns, sec is 0 and nsec is -1; the borrow makes them -1 and 999'999'999, which read_header()
    // adds up to -1 again.
    if (nsec < 0) {
        nsec += 1'000'000'000;
        --sec;
    }
    w.i32(static_cast<int32_t>(sec));
    w.u32(static_cast<uint32_t>(nsec));
    w.string(frame_id);
}

// Takes the three values in the order header() writes them. Both time parts are widened to 64 bits
// first, since the product below would overflow a signed 32-bit integer from 3 seconds on.
int64_t read_header(CdrReader& r, std::string& frame_id)
{
    const int64_t sec = r.i32();
    const int64_t nsec = r.u32();
    frame_id = r.string();
    return sec * 1'000'000'000 + nsec;
}

// The order is shared with read_layout() and both schema texts. As these are all 32-bit values,
// two of them swapped on one side would still decode without an error, but into the wrong fields.
void layout_fields(CdrWriter& w, const Lirex_PulsingInfo& l)
{
    w.u32(l.interleave);
    w.u32(l.pulsingParam);
    w.u32(l.pulses);
    w.u32(l.lines);
    w.u32(l.pulsesEffective);
    w.u32(l.linesEffective);
    w.u32(l.samples);
    w.u32(l.bytesPerPixel);
}

void read_layout(CdrReader& r, Lirex_PulsingInfo& l)
{
    l.interleave = r.u32();
    l.pulsingParam = r.u32();
    l.pulses = r.u32();
    l.lines = r.u32();
    l.pulsesEffective = r.u32();
    l.linesEffective = r.u32();
    l.samples = r.u32();
    l.bytesPerPixel = r.u32();
}

}  // namespace

const std::string& tf_message_text()
{
    // The lambda lets a const string be put together in steps, once. Header and Time are needed
    // because TransformStamped contains a Header, though TFMessage itself has none.
    static const std::string text = [] {
        std::string t =
            "geometry_msgs/TransformStamped[] transforms\n";
        t += kSeparator;
        t += "MSG: geometry_msgs/TransformStamped\n"
             "std_msgs/Header header\n"
             "string child_frame_id\n"
             "Transform transform\n";
        t += kSeparator;
        t += kHeaderDefinition;
        t += kSeparator;
        t += kTimeDefinition;
        t += kSeparator;
        t += "MSG: geometry_msgs/Transform\n"
             "Vector3 translation\n"
             "Quaternion rotation\n";
        t += kSeparator;
        t += "MSG: geometry_msgs/Vector3\n"
             "float64 x\n"
             "float64 y\n"
             "float64 z\n";
        t += kSeparator;
        // The numbers after the names are default values; together they are the identity rotation.
        t += "MSG: geometry_msgs/Quaternion\n"
             "float64 x 0\n"
             "float64 y 0\n"
             "float64 z 0\n"
             "float64 w 1\n";
        return t;
    }();
    return text;
}

// Compares characters, not pointers, so a type name read from a file matches too. The view stays
// valid after the call because it points into a static string.
std::string_view schema_text(std::string_view type)
{
    if (type == kTFMessageType)
        return tf_message_text();
    if (type == kRawFrameType)
        return raw_frame_text();
    if (type == kSettingsType)
        return settings_text();
    if (type == kPointCloud2Type)
        return point_cloud_text();
    if (type == kImageType)
        return image_text();
    return {};
}

void encode_head(const RawFrameMessage& m, std::vector<uint8_t>& out)
{
    // clear() keeps the capacity, so the space encode() reserves beforehand survives, and a reused
    // buffer is allocated again only when it has to grow.
    out.clear();
    CdrWriter w(out);
    header(w, m.realtime_ns, m.frame_id);
    w.u64(m.sequence);
    w.i64(m.monotonic_ns);
    w.i64(m.realtime_ns);
    w.u64(m.dropped_before);
    w.u32(m.data_format);
    w.u32(m.channels);
    layout_fields(w, m.layout);
    // Has to stay the last write: a CDR byte sequence is its count and then the bytes, with no
    // padding between, so the caller can put the raw bytes directly after it.
    w.sequence(static_cast<uint32_t>(m.size));  // the length of the raw bytes that follow
}

void encode(const RawFrameMessage& m, std::vector<uint8_t>& out)
{
    // One allocation for the head and the bytes. With the default frame id the head takes 104
    // bytes: 4 of encapsulation, 24 of header with padding, 32 for the four 64-bit fields and 44
    // for the eleven 32-bit ones. A much longer frame id just makes the buffer grow once more.
    out.reserve(m.size + 128);
    encode_head(m, out);
    out.insert(out.end(), m.data, m.data + m.size);
}

bool decode(const uint8_t* data, size_t size, RawFrameMessage& m)
{
    // The stamp in the header is read to get past it and then dropped, as realtime_ns below holds
    // the same instant. Success is checked once at the end, so after a false return m may be
    // partly overwritten and must not be used.
    CdrReader r(data, size);
    (void)read_header(r, m.frame_id);
    m.sequence = r.u64();
    m.monotonic_ns = r.i64();
    m.realtime_ns = r.i64();
    m.dropped_before = r.u64();
    m.data_format = r.u32();
    m.channels = r.u32();
    read_layout(r, m.layout);
    m.data = r.bytes(&m.size);
    return r.ok();
}

void encode(const SettingsMessage& m, std::vector<uint8_t>& out)
{
    out.clear();
    CdrWriter w(out);
    header(w, m.realtime_ns, m.frame_id);
    w.string(m.reason);
    w.boolean(m.module_settings);
    w.u32(m.sensing_state);
    w.u32(m.data_interface);
    w.u32(m.pulsing.mode);
    // The one 16-bit field. CDR aligns the 32-bit value after it to 4 bytes, so two bytes of
    // padding follow, and decode() has to read it with u16() to stay in step.
    w.u16(m.pulsing.pulsesPerLine);
    w.u32(m.pulsing.interleave);
    w.u32(m.pulsing.pulsingParam);
    w.i32(m.pulsing.extra1);
    w.i32(m.pulsing.extra2);
    w.u32(m.fall);
    w.u32(m.rise);
    w.u32(m.dout_b_scale);
    w.u32(m.data_format);
    layout_fields(w, m.layout);
    w.boolean(m.host_interleave);
    // The count, then 16 bytes per format; an empty list is the count 0 alone.
    w.sequence(static_cast<uint32_t>(m.stream_formats.size()));
    for (const toflib_stream_format& f : m.stream_formats) {
        w.u32(f.FrameWidth);
        w.u32(f.FrameHeight);
        w.u32(f.PixelBitCount);
        w.u32(f.AvgTimePerFrame);
    }
    w.i32(m.stream_format_index);
    w.bytes(m.calibration.data(), m.calibration.size());
}

bool decode(const uint8_t* data, size_t size, SettingsMessage& m)
{
    CdrReader r(data, size);
    // Here the header stamp is kept: this message has no other field for its time.
    m.realtime_ns = read_header(r, m.frame_id);
    m.reason = r.string();
    m.module_settings = r.boolean();
    m.sensing_state = r.u32();
    m.data_interface = r.u32();
    m.pulsing.mode = r.u32();
    m.pulsing.pulsesPerLine = r.u16();
    m.pulsing.interleave = r.u32();
    m.pulsing.pulsingParam = r.u32();
    m.pulsing.extra1 = r.i32();
    m.pulsing.extra2 = r.i32();
    m.fall = r.u32();
    m.rise = r.u32();
    m.dout_b_scale = r.u32();
    m.data_format = r.u32();
    read_layout(r, m.layout);
    m.host_interleave = r.boolean();
    const uint32_t formats = r.sequence();
    // The count comes from the input, so it is checked before memory is sized by it. Up to 255
    // formats, or 4080 encoded bytes, are accepted; a damaged count in the billions ends here.
    if (!r.ok() || formats > 255)
        return false;
    m.stream_formats.resize(formats);
    for (toflib_stream_format& f : m.stream_formats) {
        f.FrameWidth = r.u32();
        f.FrameHeight = r.u32();
        f.PixelBitCount = r.u32();
        f.AvgTimePerFrame = r.u32();
    }
    m.stream_format_index = r.i32();
    size_t n = 0;
    // blob is copied by assign(), so a decoded SettingsMessage, unlike a RawFrameMessage, does not
    // depend on the input buffer afterwards.
    const uint8_t* blob = r.bytes(&n);
    if (blob != nullptr)
        m.calibration.assign(blob, blob + n);
    return r.ok();
}

}  // namespace lirex::record
