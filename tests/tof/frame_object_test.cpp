/*
 * Checks how a FrameObject turns the bytes of a frame into raw samples, planes and points. Each
 * test rebuilds a TofGeometry and selects a reference before context_of takes the snapshot that
 * goes into the frame's context. The input bytes are uniform, so an expected value depends only on
 * whether its position lies inside the frame.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tof/TofGeometry.h"
#include "tof/frame_object.h"

namespace krel::toflib {
namespace {

// Fills the layout by hand for 720 lines. With 120 pulses, factor 4 and 2 channels it gives 480 x
// 180 effective, 86400 pixels and 172800 samples. Nothing here compares the layout with the
// geometry, so a caller has to rebuild that to the same effective dimensions first.
std::shared_ptr<FrameContext> context_of(uint16_t pulses, uint8_t interleave, uint8_t channels, uint32_t format,
                                         const TofGeometry& geometry)
{
    auto c = std::make_shared<FrameContext>();
    c->layout.n_pulses = pulses;
    c->layout.n_lines = 720;
    c->layout.n_interleave = interleave;
    c->layout.n_pulses_effective = static_cast<uint16_t>(pulses * interleave);
    c->layout.n_lines_effective = static_cast<uint16_t>(720 / interleave);
    c->layout.n_channels = channels;
    c->layout.n_pixels = uint32_t{pulses} * 720;
    c->layout.n_samples = c->layout.n_pixels * channels;
    c->data_format = format;
    c->geometry = geometry.snapshot();
    return c;
}

TEST(FrameObject, PointViewsOfTheFourChannelFormatsAreRefused)
{
    auto geometry = std::make_unique<TofGeometry>();
    ASSERT_TRUE(geometry->rebuild(120, 720));
    geometry->select_reference(5);
    // Room for four 16-bit channels per pixel; the two-channel layouts need only half of it.
    const std::vector<uint8_t> bytes(120 * 720 * 8, 1);
    for (const uint32_t format : {3u, 4u, 5u}) {
        const uint8_t channels = format == 5 ? 4 : 2;
        const FrameObject frame(Frame(bytes.size(), bytes.data(), bytes.size()),
                                context_of(120, 1, channels, format, *geometry));
        std::vector<float> points(4 * 86400);
        std::vector<unsigned char> record(320 + 16 * 86400);
        EXPECT_EQ(frame.points(points.data(), 86400), LIREX_RC_PCD_FORMAT_NOT_SUPPORTED) << format;
        EXPECT_EQ(frame.point_record(record.data(), record.size()), LIREX_RC_PCD_FORMAT_NOT_SUPPORTED) << format;
        std::vector<uint32_t> planes(86400 * channels);
        EXPECT_EQ(frame.planes(true, planes.data(), planes.size()), 0) << "planes exist for every format";
        // First value of the last plane: index 86400 with two channels, 259200 with four. Two
        // bytes of 1 form the sample 0x0101.
        EXPECT_EQ(planes[86400 * (channels - 1)], 0x0101u);
    }
}

TEST(FrameObject, AFrameShorterThanItsLayoutReadsZerosBeyondItsEnd)
{
    // The bridge's frame size and the layout disagree (a stream format of
    // another layout): the views never read past the frame's bytes.
    auto geometry = std::make_unique<TofGeometry>();
    ASSERT_TRUE(geometry->rebuild(480, 180));
    geometry->select_reference(1);
    const std::vector<uint8_t> bytes(1000, 0xFF);
    const FrameObject frame(Frame(bytes.size(), bytes.data(), bytes.size()), context_of(120, 4, 2, 1, *geometry));
    // The prefill of 7 proves that the zeros past the end are written, not left over.
    std::vector<uint32_t> samples(172800, 7);
    ASSERT_EQ(frame.raw_samples(samples.data(), samples.size()), 0);
    // 1000 bytes hold 500 samples, so index 499 is the last one backed by the frame.
    EXPECT_EQ(samples[499], 0xFFFFu);
    EXPECT_EQ(samples[500], 0u);
    std::vector<float> points(4 * 86400);
    ASSERT_EQ(frame.points(points.data(), 86400), 0);
    // 500 samples make 250 two-channel pixels, so point 1000 has no bytes behind it and its z
    // becomes NaN.
    EXPECT_TRUE(std::isnan(points[4 * 1000 + 2])) << "range 0 past the frame's end: no point";
    EXPECT_EQ(frame.info().rawBytes, 1000u);
}

}  // namespace
}  // namespace krel::toflib
