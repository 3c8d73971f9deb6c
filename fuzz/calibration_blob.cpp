// The calibration blob read from the module, into depth correction: the
// header and section walk of ToFCalData, then the values into the
// one-dimensional table of TofDepthCorrection and corrections with them.
//
// Checks: the values found lie inside the blob and are its bytes; the
// table takes at most its size; a correction never faults (NaN, infinity
// and huge values included) and subtracts the table value the intensity
// selects.

#include <cmath>
#include <cstring>
#include <memory>

#include "fuzz_target.h"
#include "quiet_stdout.h"
#include "tof/ToFCalData.h"
#include "tof/TofDepthCorrection.h"
#include "tof/float_conversion.h"

using krel::toflib::ToFCalData;
using krel::toflib::TofDepthCorrection;

LIREX_FUZZ_TARGET(calibration_blob)(const uint8_t* data, size_t size)
{
    // The correction object holds 18 MB of grid tables: made once.
    static const auto correction = [] {
        lirex::fuzz::quiet_stdout();
        return std::make_unique<TofDepthCorrection>();
    }();

    // The blob in a block of exactly its size, so that a read past it faults.
    const std::unique_ptr<uint8_t[]> blob(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(blob.get(), data, size);
    }
    const ToFCalData cal(blob.get(), size);
    const uint32_t count = cal.count();
    LIREX_FUZZ_CHECK(count <= ToFCalData::kMaxValues);
    if (count > 0) {
        LIREX_FUZZ_CHECK(cal.values_offset() >= ToFCalData::kHeaderBytes + ToFCalData::kDescriptorBytes);
        LIREX_FUZZ_CHECK(cal.values_offset() + size_t{count} * 4 <= size);
        for (uint32_t i = 0; i < count; i += 1 + count / 16) {
            float expected;
            std::memcpy(&expected, data + cal.values_offset() + size_t{i} * 4, sizeof expected);
            const float got = cal.value(i);
            LIREX_FUZZ_CHECK(std::memcmp(&got, &expected, sizeof got) == 0);
        }
    }
    LIREX_FUZZ_CHECK(cal.value(count) == 0.0f);

    // Data format 1 selects the first table set, every other the second.
    const uint32_t format = size > 5 ? data[5] % 6 : 0;
    correction->select_set(format);
    correction->set_version(1);
    correction->load_calibration(cal);
    LIREX_FUZZ_CHECK(correction->correction_count() == count);

    for (uint32_t i = 0; i < count; i += 1 + count / 32) {
        const int32_t before = static_cast<int32_t>(i * 2654435761u);
        int32_t range = before;
        correction->correct(0, 0, i, range);
        const int32_t expected =
            krel::toflib::truncate_to_int32(static_cast<float>(before) - cal.value(i));
        LIREX_FUZZ_CHECK(range == expected);
    }
    // An intensity beyond the table leaves the range alone.
    int32_t range = 1234;
    correction->correct(0, 0, TofDepthCorrection::kTableSize, range);
    LIREX_FUZZ_CHECK(range == 1234);
    return 0;
}
