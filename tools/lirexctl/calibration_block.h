#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lirexctl {

inline constexpr size_t kCalibrationMaxBytes = 65536;
inline constexpr uint32_t kCalibrationSignature = 0xFED1D708;

// The fields of a calibration block's header that the host interprets:
// signature (u32 LE at 0), version (u8 at 4), section count (u32 LE at 8).
struct CalibrationSummary {
    bool complete_header = false;  // the block holds the 12 bytes read here
    uint32_t signature = 0;
    uint8_t version = 0;
    uint32_t sections = 0;

    bool valid() const { return complete_header && signature == kCalibrationSignature && version <= 2; }
};

CalibrationSummary summarise_calibration(const uint8_t* data, size_t size);
// "signature fed1d708 (valid), version 2, 3 sections"
std::string describe(const CalibrationSummary& summary);

}  // namespace lirexctl
