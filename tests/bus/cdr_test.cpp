// The CDR bytes of the bus's messages, checked byte by byte against the
// layout that ROS 2 readers decode: members in order, each aligned to its
// size from the end of the encapsulation header, the end padded to 4.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus/frame_messages.h"
#include "bus/ros2_cdr.h"
#include "synthetic_frames.h"

namespace lirex::bus {
namespace {

// Builds expected byte sequences by hand and compares them with what the serializer gives, then
// checks how a frame and its timestamp turn into messages. The builder's calls chain and append in
// order, and it never aligns anything itself: each test spells out its padding, so a wrong offset
// in the serializer can't be hidden by the same mistake here. The frame tests start from synthetic
// frames and compare sizes, strides and raw values.
class Bytes {
public:
    Bytes& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    // Lowest byte first whatever the host's order, so 0xFFFFFFFE becomes FE FF FF FF.
    Bytes& u32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    // The length counts the closing zero: "ab" gives 3, 0, 0, 0, 'a', 'b', 0, and an empty string
    // still takes five bytes.
    Bytes& str(const std::string& s)
    {
        u32(static_cast<uint32_t>(s.size() + 1));
        b.insert(b.end(), s.begin(), s.end());
        return u8(0);
    }
    Bytes& raw(std::initializer_list<uint8_t> v)
    {
        b.insert(b.end(), v);
        return *this;
    }
    std::vector<uint8_t> b;
};

TEST(Cdr, PointCloud2LaysOutMembersWithAlignmentAndPadding)
{
    const uint8_t data[] = {1, 2, 3, 4, 5};
    PointCloud2 m;
    // The negative second shows that the sign survives: -2 is expected as 0xFFFFFFFE.
    m.header = {{-2, 7}, "ab"};
    m.height = 1;
    m.width = 2;
    m.fields = {{"x", 0, 7, 1}, {"in", 4, 4, 1}};
    m.is_bigendian = false;
    m.point_step = 16;
    m.row_step = 32;
    m.data = data;
    m.is_dense = true;

    Bytes e;
    // Encapsulation header for little-endian CDR. Its last byte is filled in once the padding is
    // known, and offsets in the notes below count from after these four bytes.
    e.raw({0x00, 0x01, 0x00, 0x00});
    e.u32(0xFFFFFFFE).u32(7).str("ab");                         // stamp, frame_id: ends at 15
    e.u8(0).u32(1).u32(2);                                      // pad to 16, height, width
    e.u32(2);                                                   // two fields
    e.str("x").raw({0, 0}).u32(0).u8(7).raw({0, 0, 0}).u32(1);  // "x\0" ends at 34: pad 2
    e.str("in").raw({0}).u32(4).u8(4).raw({0, 0, 0}).u32(1);
    e.u8(0).raw({0, 0, 0}).u32(16).u32(32);                     // is_bigendian, pad, steps
    e.u32(5).raw({1, 2, 3, 4, 5});
    e.u8(1);                                                    // is_dense at 89
    const size_t body = e.b.size() - 4;
    // The body ends at 90, 90 % 4 is 2, so two zero bytes follow. The outer modulo turns a result
    // of 4 into 0 for a body that is already aligned.
    const uint8_t pad = static_cast<uint8_t>((4 - body % 4) % 4);
    for (uint8_t i = 0; i < pad; ++i) {
        e.u8(0);
    }
    // The header's last byte tells a reader how many trailing bytes are padding and not data.
    e.b[3] = pad;
    EXPECT_EQ(cdr_of(m), e.b);
    EXPECT_EQ(cdr_of(m).size() % 4, 0u);
}

TEST(Cdr, ImageLaysOutMembers)
{
    const uint8_t data[] = {9, 8, 7, 6};
    Image m;
    m.header = {{1, 2}, "frame"};
    m.height = 1;
    m.width = 2;
    m.encoding = "mono16";
    m.is_bigendian = 0;
    m.step = 4;
    m.data = data;

    Bytes e;
    e.raw({0x00, 0x01, 0x00, 0x00});
    e.u32(1).u32(2).str("frame");               // ends at 18
    e.raw({0, 0}).u32(1).u32(2).str("mono16");  // ends at 39
    e.u8(0).u32(4);                             // is_bigendian at 39, step at 40
    e.u32(4).raw({9, 8, 7, 6});                 // 52 bytes of body: no padding
    EXPECT_EQ(cdr_of(m), e.b);
}

TEST(Cdr, EmptyDataAndEmptyStringsStayWellFormed)
{
    Image m;
    const std::vector<uint8_t> bytes = cdr_of(m);
    // stamp 8, frame_id "" (4 + 1), pad 3, height, width, encoding "" (4 + 1),
    // is_bigendian, pad 2, step, empty data (4)
    ASSERT_EQ(bytes.size(), 4u + 8 + 5 + 3 + 8 + 5 + 1 + 2 + 4 + 4);
    // The body is 40 bytes, already a multiple of 4, so no padding is announced.
    EXPECT_EQ(bytes[3], 0);
}

TEST(FrameMessages, CloudIsTheOrganisedMetricCloudOfTheFrame)
{
    const BusFrame f = testing::synthetic_frame(3, 4, 5);
    const PointCloud2 m = point_cloud_of(f, "lirex_link");
    EXPECT_EQ(m.header.frame_id, "lirex_link");
    EXPECT_EQ(nanoseconds_of(m.header.stamp), f.realtime_ns);
    EXPECT_EQ(m.height, 4u);
    EXPECT_EQ(m.width, 5u);
    ASSERT_EQ(m.fields.size(), 4u);
    const char* names[] = {"x", "y", "z", "intensity"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m.fields[i].name, names[i]);
        EXPECT_EQ(m.fields[i].offset, 4 * i);
        EXPECT_EQ(m.fields[i].datatype, static_cast<uint8_t>(PointFieldType::Float32));
        EXPECT_EQ(m.fields[i].count, 1u);
    }
    EXPECT_EQ(m.point_step, 16u);
    // Five points of 16 bytes each.
    EXPECT_EQ(m.row_step, 80u);
    EXPECT_FALSE(m.is_dense);
    EXPECT_FALSE(m.is_bigendian);
    ASSERT_EQ(m.data.size(), f.xyzi.size() * 4);
    // Compared as bytes because a float comparison would fail on NaN, which never equals itself.
    EXPECT_EQ(std::memcmp(m.data.data(), f.xyzi.data(), m.data.size()), 0);
}

TEST(FrameMessages, DepthImageIsMillimetresFromTheModuleWithZeroForNoData)
{
    BusFrame f = testing::synthetic_frame(0, 1, 7);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // On the reference plane, 60 mm in front of it, 1 m behind it, at the
    // module, in front of the module, invalid, beyond 16 bits.
    const float z[] = {0.0f, 0.060f, -1.0f, kModuleAboveReferencePlane, 0.5f, nan, -70.0f};
    for (size_t i = 0; i < 7; ++i) {
        f.xyzi[i * 4 + 2] = z[i];
    }
    std::vector<uint16_t> scratch;
    const Image m = depth_image_of(f, "l", scratch);
    EXPECT_EQ(m.encoding, "16UC1");
    EXPECT_EQ(m.step, 14u);
    ASSERT_EQ(m.data.size(), 14u);
    // Depth is the module's height above the plane minus z, in millimetres: z = 0 gives 199, 0.060
    // gives 139 and -1 gives 1199. Zero distance, a negative one and NaN all give 0, and so does
    // -70 m, whose 70199 doesn't fit in 16 bits and must not wrap.
    EXPECT_EQ(scratch, (std::vector<uint16_t>{199, 139, 1199, 0, 0, 0, 0}));
    // The image only views the scratch vector, so the vector has to outlive the message and stay
    // unchanged while it is in use.
    EXPECT_EQ(m.data.data(), reinterpret_cast<const uint8_t*>(scratch.data()));
}

TEST(FrameMessages, IntensityImageIsTheModulesValues)
{
    const BusFrame f = testing::synthetic_frame(9, 2, 3);
    const Image m = intensity_image_of(f, "l");
    EXPECT_EQ(m.encoding, "mono16");
    EXPECT_EQ(m.height, 2u);
    EXPECT_EQ(m.width, 3u);
    // Three pixels of two bytes, with no gap at the end of a row.
    EXPECT_EQ(m.step, 6u);
    ASSERT_EQ(m.data.size(), 12u);
    EXPECT_EQ(std::memcmp(m.data.data(), f.intensity.data(), 12), 0);
}

TEST(Time, StampsSplitNanosecondsAsRos2Does)
{
    struct Case {
        int64_t ns;
        int32_t sec;
        uint32_t nanosec;
    };
    // Seconds round down, so the nanosecond part is never negative: -1 ns is second -1 plus
    // 999,999,999. Three billion seconds exceed a signed 32-bit field and are held at the largest
    // stamp instead of wrapping.
    const Case cases[] = {
        {0, 0, 0},
        {1'766'500'000'123'456'789, 1'766'500'000, 123'456'789},
        {-1, -1, 999'999'999},
        {-1'000'000'000, -1, 0},
        {int64_t{3'000'000'000} * 1'000'000'000, 2'147'483'647, 999'999'999},
    };
    for (const Case& c : cases) {
        const Time t = time_of(c.ns);
        EXPECT_EQ(t.sec, c.sec) << c.ns;
        EXPECT_EQ(t.nanosec, c.nanosec) << c.ns;
    }
    EXPECT_EQ(nanoseconds_of(time_of(1'766'500'000'123'456'789)), 1'766'500'000'123'456'789);
}

}  // namespace
}  // namespace lirex::bus
