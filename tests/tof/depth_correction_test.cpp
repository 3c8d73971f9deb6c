/*
 * Tests the depth correction object directly, in its two ways of finding a correction: a
 * one-dimensional table indexed by intensity and filled from a calibration blob, and a grid of
 * cells with eight intensity slices filled by configure_grid. Tests load tables, pick a set with
 * select_set where needed, then call correct, which changes the range in place. Format 1 reads the
 * first set; the other formats tried here read the second.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tof/ToFCalData.h"
#include "tof/TofDepthCorrection.h"

namespace krel::toflib {
namespace {

constexpr uint32_t kSlice = TofDepthCorrection::kSliceCells;

std::vector<uint8_t> calibration_blob(const std::vector<float>& values)
{
    // The payload starts at byte 44. Before it come the signature at 0, the section count at 8,
    // and the section's kind at 24 and byte length at 28; the other header bytes stay zero.
    std::vector<uint8_t> blob(44 + 4 * values.size(), 0);
    const uint32_t signature = ToFCalData::kSignature, sections = 1, kind = 5;
    const auto length = static_cast<uint32_t>(4 * values.size());
    std::memcpy(&blob[0], &signature, 4);
    std::memcpy(&blob[8], &sections, 4);
    std::memcpy(&blob[24], &kind, 4);
    std::memcpy(&blob[28], &length, 4);
    std::memcpy(&blob[44], values.data(), length);
    return blob;
}

TEST(TofDepthCorrection, CalibrationFillsOnlyTheTableOfFormatOne)
{
    auto dc = std::make_unique<TofDepthCorrection>();
    EXPECT_EQ(dc->correction_count(), 0u);
    std::vector<float> values(100);
    for (size_t i = 0; i < values.size(); ++i) {
        // The quarter keeps every entry nonzero, so a table of zeros cannot pass for this one, and
        // is exact in binary, so == is a fair comparison.
        values[i] = static_cast<float>(i) + 0.25f;
    }
    const auto blob = calibration_blob(values);
    dc->load_calibration(ToFCalData(blob.data(), blob.size()));
    ASSERT_EQ(dc->correction_count(), 100u);
    std::vector<float> out(100, -1.0f);
    dc->copy_corrections(out.data());
    EXPECT_EQ(out, values);

    dc->select_set(3);
    dc->copy_corrections(out.data());
    EXPECT_EQ(out, std::vector<float>(100, 0.0f)) << "the second table is never filled by calibration";
    dc->select_set(1);
    dc->copy_corrections(out.data());
    EXPECT_EQ(out, values);
}

TEST(TofDepthCorrection, OneDimensionalMethodSubtractsTheTableValueOfTheIntensity)
{
    auto dc = std::make_unique<TofDepthCorrection>();
    std::vector<float> values(4096, 0.0f);
    values[7] = 2.7f;
    values[4095] = -1.5f;
    const auto blob = calibration_blob(values);
    dc->load_calibration(ToFCalData(blob.data(), blob.size()));

    struct Case {
        uint32_t intensity;
        int32_t range;
        int32_t corrected;
    };
    // Here the difference is truncated as a whole; the grid method truncates the correction first.
    const Case cases[] = {
        {7, 100, 97},       // trunc(97.3)
        {7, 2, 0},          // trunc(-0.7) is 0, toward zero
        {4095, 10, 11},     // last entry of the table
        {4096, 10, 10},     // beyond the table: no correction
        {65535, 10, 10},
    };
    for (const auto& c : cases) {
        int32_t range = c.range;
        dc->correct(0, 0, c.intensity, range);
        EXPECT_EQ(range, c.corrected) << "intensity " << c.intensity;
    }
    dc->set_enabled(false);
    int32_t range = 100;
    dc->correct(0, 0, 7, range);
    EXPECT_EQ(range, 100) << "disabled";
}

class GridCorrection : public testing::Test {
protected:
    void SetUp() override
    {
        dc_ = std::make_unique<TofDepthCorrection>();
        // Version 0 switches to the grid method; the one-dimensional test keeps the default
        // version.
        dc_->set_version(0);
        corrections_.assign(8 * kSlice, 0.0f);
        thresholds_.assign(8 * kSlice, 0.0f);
        empty_.assign(8 * kSlice, 0.0f);
    }
    void configure(uint32_t count)
    {
        ASSERT_TRUE(dc_->configure_grid(corrections_.data(), thresholds_.data(), empty_.data(), empty_.data(), count));
    }
    std::unique_ptr<TofDepthCorrection> dc_;
    std::vector<float> corrections_, thresholds_, empty_;
};

TEST_F(GridCorrection, CellOfARawPixelFollowsTheGrid)
{
    EXPECT_EQ(dc_->columns(), 45);
    EXPECT_EQ(dc_->rows(), 24);
    // The first coordinate picks the row, the second the column, with 8 raw steps to a column: 17
    // / 8 = 2 and 2 * 45 + 2 = 92. With 15 columns the same pixel gives 2 * 15 + 2 = 32.
    EXPECT_EQ(dc_->cell_index(61, 17), 92);  // row 2, column 2
    dc_->set_grid(120, 720);
    EXPECT_EQ(dc_->columns(), 15);
    EXPECT_EQ(dc_->cells(), 360);
    EXPECT_EQ(dc_->cell_index(61, 17), 32);
}

TEST_F(GridCorrection, FirstSliceWhoseThresholdReachesTheIntensityDecides)
{
    const uint16_t cell = 92;
    for (uint32_t s = 0; s < 8; ++s) {
        corrections_[s * kSlice + cell] = 10.0f * static_cast<float>(s) + 2.7f;
        thresholds_[s * kSlice + cell] = 0.1f;  // below v = 1.0
    }
    thresholds_[0 * kSlice + cell] = 0.5f;
    thresholds_[1 * kSlice + cell] = 0.9f;
    // Equality is enough: intensity 600 scales to 1.0, slices 0 and 1 stay below it and slice 2
    // meets it.
    thresholds_[2 * kSlice + cell] = 1.0f;
    configure(100);

    int32_t range = 100;
    dc_->correct(61, 17, 600, range);
    EXPECT_EQ(range, 100) << "no table set selected yet";

    dc_->select_set(1);
    EXPECT_EQ(dc_->slice_for(cell, 600 * TofDepthCorrection::kIntensityScale), 2u);
    dc_->correct(61, 17, 600, range);
    EXPECT_EQ(range, 100 - 22) << "slice 2, correction 22.7 truncated before subtracting";

    // Now no slice reaches 1.0. Slice 7 is the fallback whatever its own threshold, here 0.1, and
    // its correction 72.7 becomes 72.
    thresholds_[2 * kSlice + cell] = 0.99f;
    configure(100);
    EXPECT_EQ(dc_->slice_for(cell, 1.0f), 7u) << "all of slices 0 to 6 below v";
    range = 100;
    dc_->correct(61, 17, 600, range);
    EXPECT_EQ(range, 100 - 72);

    dc_->select_set(0);  // second set: all zero thresholds, so slice 7 with 0
    range = 100;
    dc_->correct(61, 17, 600, range);
    EXPECT_EQ(range, 100);
}

TEST_F(GridCorrection, ConfigureCopiesCountCellsOfEverySliceOfAllFourTables)
{
    // The fixture's pointer is null from here on, so configure() must not be used in this test.
    auto dc = std::move(dc_);
    std::vector<float> in[4];
    for (int t = 0; t < 4; ++t) {
        // The tables hold 1, 2, 3 and 4, so a result names its source: format 1 subtracts 1 under
        // threshold 2, format 2 subtracts 3 under threshold 4.
        in[t].assign(8 * kSlice, static_cast<float>(t + 1));
    }
    ASSERT_TRUE(dc->configure_grid(in[0].data(), in[1].data(), in[2].data(), in[3].data(), 0));
    dc->select_set(1);
    EXPECT_EQ(dc->slice_for(0, 0.5f), 7u) << "count 0 changes nothing";

    ASSERT_TRUE(dc->configure_grid(in[0].data(), in[1].data(), in[2].data(), in[3].data(), 10));
    for (uint32_t format : {1u, 2u}) {
        dc->select_set(format);
        const float threshold = format == 1 ? 2.0f : 4.0f;
        EXPECT_EQ(dc->slice_for(9, threshold), 0u);
        EXPECT_EQ(dc->slice_for(9, threshold + 0.5f), 7u);
        EXPECT_EQ(dc->slice_for(10, 0.5f), 7u) << "cell 10 untouched";
        int32_t range = 100;
        dc->correct(0, 9 * 8, 0, range);  // cell 9, intensity 0: slice 0
        EXPECT_EQ(range, format == 1 ? 99 : 97);
    }
    EXPECT_FALSE(dc->configure_grid(in[0].data(), in[1].data(), in[2].data(), in[3].data(), kSlice + 1));
}

}  // namespace
}  // namespace krel::toflib
