// The calibration file that "lirexctl calibration load" reads and checks
// before it writes it into the module, and "calibration save" describes.
//
// Checks: the header is read exactly when the file holds 12 bytes, with
// the fields at their offsets; a file is accepted exactly for the right
// signature and a version of at most 2; the description says which.

#include <cstring>
#include <memory>
#include <string>

#include "calibration_block.h"
#include "fuzz_target.h"

LIREX_FUZZ_TARGET(calibration_file)(const uint8_t* data, size_t size)
{
    if (size > lirexctl::kCalibrationMaxBytes) {
        return 0;
    }
    const std::unique_ptr<uint8_t[]> file(new uint8_t[size == 0 ? 1 : size]);
    if (size > 0) {
        std::memcpy(file.get(), data, size);
    }
    const auto summary = lirexctl::summarise_calibration(file.get(), size);
    const std::string text = lirexctl::describe(summary);
    LIREX_FUZZ_CHECK(summary.complete_header == (size >= 12));
    if (!summary.complete_header) {
        LIREX_FUZZ_CHECK(!summary.valid());
        LIREX_FUZZ_CHECK(text.find("no header") != std::string::npos);
        return 0;
    }
    uint32_t signature;
    uint32_t sections;
    std::memcpy(&signature, data, 4);
    std::memcpy(&sections, data + 8, 4);
    LIREX_FUZZ_CHECK(summary.signature == signature && summary.version == data[4] && summary.sections == sections);
    LIREX_FUZZ_CHECK(summary.valid() == (signature == lirexctl::kCalibrationSignature && data[4] <= 2));
    LIREX_FUZZ_CHECK((text.find("(valid)") != std::string::npos) == summary.valid());
    return 0;
}
