#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/hidraw/report_descriptor.h"

using lirex::platform::hidraw::parse_report_sizes;
using lirex::platform::hidraw::ReportSizes;

namespace {

// The module's descriptor: vendor page, 64-byte input and output reports.
const std::vector<uint8_t> kModule = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26,
                                      0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,
                                      0x95, 0x40, 0x09, 0x01, 0x91, 0x02, 0xC0};

TEST(ReportDescriptor, SizesOfTheModuleAndOfNumberedReports)
{
    ReportSizes sizes;
    ASSERT_TRUE(parse_report_sizes(kModule.data(), kModule.size(), &sizes));
    EXPECT_EQ(sizes.inputBytes, 64u);
    EXPECT_EQ(sizes.outputBytes, 64u);
    EXPECT_FALSE(sizes.numbered);

    // Report 1 with 32 input bytes; report 2, inside push/pop, with 63;
    // behind the pop, 16 output bytes count for report 1 again.
    const std::vector<uint8_t> numbered = {0x85, 0x01, 0x75, 0x08, 0x95, 0x20, 0x81, 0x02, 0xA4, 0x85,
                                           0x02, 0x95, 0x3F, 0x81, 0x02, 0xB4, 0x95, 0x10, 0x91, 0x02};
    ASSERT_TRUE(parse_report_sizes(numbered.data(), numbered.size(), &sizes));
    EXPECT_EQ(sizes.inputBytes, 63u);
    EXPECT_EQ(sizes.outputBytes, 16u);
    EXPECT_TRUE(sizes.numbered);

    // Truncated items: a short item's data and a long item's header.
    for (const std::vector<uint8_t>& cut : {std::vector<uint8_t>{0x75, 0x08, 0x27, 0x01},
                                            std::vector<uint8_t>{0xFE, 0x04}}) {
        EXPECT_FALSE(parse_report_sizes(cut.data(), cut.size(), &sizes));
    }
}

// Four inputs of 2^31 fields of 2^31 bits each make 2^64 bits: counted in
// 64 bits they wrapped to nothing, and the 64-byte input behind them made
// the whole report read as a usable 64 bytes.
TEST(ReportDescriptor, ReportBeyondSixtyFourBitsOfBitCountIsNotReadAsSmall)
{
    const std::vector<uint8_t> huge = {
        0x77, 0x00, 0x00, 0x00, 0x80,  // Report Size 2^31
        0x97, 0x00, 0x00, 0x00, 0x80,  // Report Count 2^31
        0x80, 0x80, 0x80, 0x80,        // four Inputs
        0x75, 0x08, 0x95, 0x40, 0x81, 0x02,  // 64 bytes more
        0x75, 0x08, 0x95, 0x40, 0x91, 0x02,  // a 64-byte output
    };
    ReportSizes sizes;
    ASSERT_TRUE(parse_report_sizes(huge.data(), huge.size(), &sizes));
    EXPECT_EQ(sizes.inputBytes, (UINT64_MAX / 8) + 1);
    EXPECT_EQ(sizes.outputBytes, 64u);
}

}  // namespace
