/*
 * Checks TofGeometry's coordinate tables, range-to-z conversion, intensity scaling and rebuild
 * rules against fixed numbers. The fixture supplies a geometry already rebuilt for 360 pulses by
 * 720 lines, with no reference selected, while the plain tests build their own. Tests that need z
 * or the selected reference call select_reference first.
 */
#include <gtest/gtest.h>

#include <memory>

#include "tof/TofGeometry.h"

namespace krel::toflib {
namespace {

class Geometry360x720 : public testing::Test {
protected:
    void SetUp() override
    {
        geometry_ = std::make_unique<TofGeometry>();
        // The arguments are pulses, then lines. A fatal failure here keeps the test body from
        // running on unbuilt tables.
        ASSERT_TRUE(geometry_->rebuild(360, 720));
    }
    std::unique_ptr<TofGeometry> geometry_;
};

TEST_F(Geometry360x720, TablesHoldTheCoordinatesOfTheDefaultLayout)
{
    const TofGeometry& g = *geometry_;
    EXPECT_FLOAT_EQ(g.pulse_x(0), 179.21f);
    EXPECT_NEAR(g.pulse_x(180), 0.0f, 1e-4f);
    // The x values fall evenly by 179.21 / 180, about 0.9956 per pulse, which puts pulse 180 at
    // zero and pulse 359 at 179.21 - 357.424 = -178.214.
    EXPECT_NEAR(g.pulse_x(359), -178.2144f, 1e-3f);
    EXPECT_FLOAT_EQ(g.line_y(0), 180.31f);
    EXPECT_NEAR(g.line_y(719), 370.6852f, 1e-3f);
    EXPECT_FLOAT_EQ(g.reference_line_y(0), 168.03f);
    EXPECT_NEAR(g.first_reference(0), 335.851f, 1e-3f);
    EXPECT_NEAR(g.second_reference(0), 298.959f, 1e-3f);

    EXPECT_EQ(g.point_x(0), 179);
    EXPECT_EQ(g.point_x(180), 0);
    EXPECT_EQ(g.point_x(359), -178);  // truncated toward zero, not down
    EXPECT_EQ(g.point_y(0), 180);
    EXPECT_EQ(g.point_y(719), 370);
}

TEST_F(Geometry360x720, ZFollowsTheRangeAgainstTheReference)
{
    TofGeometry& g = *geometry_;
    EXPECT_EQ(g.z(100.0f, 0, 0), 0) << "no reference selected yet";
    g.select_reference(1);
    const float ref = g.reference(0, 0);
    ASSERT_EQ(ref, g.first_reference(0));

    struct Case {
        float range;
        bool clamp;
        int32_t z;
    };
    // Expected z is about 0.66 times (reference - range), truncated toward zero. With the
    // reference at 335.851, range 300 leaves 35.851 and gives 23; range 1000 leaves -664.149 and
    // gives -438. With the clamp on, that last result stops at -66.
    const Case cases[] = {
        {0.0f, true, 221}, {ref, true, 0}, {300.0f, true, 23}, {1000.0f, true, -66}, {1000.0f, false, -438},
    };
    for (const auto& c : cases) {
        g.set_clamp(c.clamp);
        EXPECT_EQ(g.z(c.range, 0, 0), c.z) << "range " << c.range << " clamp " << c.clamp;
    }

    g.select_reference(2);
    EXPECT_EQ(g.reference(0, 0), g.second_reference(0));
    // The arguments are line, then pulse, so 720 and 360 are each one past the end.
    EXPECT_EQ(g.reference(720, 0), 0.0f) << "outside the rebuilt dimensions";
    EXPECT_EQ(g.reference(0, 360), 0.0f);
}

TEST(TofGeometry, IntensityScalingTruncatesInSinglePrecision)
{
    // The results match value * 5 / 3 with the fraction dropped: 599 gives 998.33, so 998. 3 and
    // 600 come out whole, so a product rounded slightly low would show up as 4 or 999. 65535 gives
    // 109225, which needs more than 16 bits.
    const std::pair<uint16_t, uint32_t> cases[] = {{0, 0},     {1, 1},       {2, 3},    {3, 5},
                                                   {599, 998}, {600, 1000}, {65535, 109225}};
    for (const auto& [value, scaled] : cases) {
        EXPECT_EQ(TofGeometry::intensity(value), scaled) << value;
    }
}

TEST(TofGeometry, RebuildRefusesDimensionsBeyondItsTables)
{
    auto g = std::make_unique<TofGeometry>();
    ASSERT_TRUE(g->rebuild(480, 180));
    // 1441 and 785 pixels are far fewer than the 282,240 accepted below, so these two refusals
    // come from the limits on each dimension. The third is about the total, as 1440 pulses are
    // accepted with 196 lines.
    EXPECT_FALSE(g->rebuild(1441, 1));
    EXPECT_FALSE(g->rebuild(1, 785));
    EXPECT_FALSE(g->rebuild(1440, 784));  // 1,128,960 pixels
    // A refused rebuild must leave the previous dimensions in place.
    EXPECT_EQ(g->pulses(), 480);
    EXPECT_EQ(g->lines(), 180);
    EXPECT_TRUE(g->rebuild(1440, 196));
}

// The reference tables are computed at their first read; a read after a
// second rebuild must see the new dimensions' values, and a snapshot taken
// before it the old ones.
TEST(TofGeometry, ReferencesReadAfterARebuildFollowTheNewDimensions)
{
    auto fresh = std::make_unique<TofGeometry>();
    ASSERT_TRUE(fresh->rebuild(480, 180));
    fresh->select_reference(1);

    auto g = std::make_unique<TofGeometry>();
    // Selected before the first rebuild here but after it in fresh, so the comparisons also
    // require the selection to survive rebuilds.
    g->select_reference(1);
    ASSERT_TRUE(g->rebuild(360, 720));
    const auto before = g->snapshot();
    const float old_value = before->view().reference[359];
    ASSERT_TRUE(g->rebuild(480, 180));
    // The indexes cover both ends of the first line, the start of the second and the last pixel,
    // 86,399.
    for (const uint32_t index : {0u, 359u, 479u, 480u * 180u - 1u}) {
        EXPECT_EQ(g->first_reference(index), fresh->first_reference(index)) << index;
        EXPECT_EQ(g->second_reference(index), fresh->second_reference(index)) << index;
    }
    EXPECT_EQ(g->reference(179, 479), fresh->reference(179, 479));
    EXPECT_EQ(g->view().reference[480 * 180 - 1], fresh->view().reference[480 * 180 - 1]);
    EXPECT_NE(g->first_reference(359), old_value) << "pulse 359 of 360 lies elsewhere than pulse 359 of 480";
    EXPECT_EQ(before->view().reference[359], old_value);
}

}  // namespace
}  // namespace krel::toflib
