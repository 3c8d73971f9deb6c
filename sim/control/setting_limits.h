#pragma once

#include <cstdint>

// The values the module accepts for each setting: what its commands refuse
// beyond, and what a saved state may hold.
namespace lirex::sim::limits {

inline constexpr uint32_t kSensingStateMax = 1;
inline constexpr uint32_t kDataInterfaceMax = 2;
inline constexpr uint32_t kDataFormatMax = 5;
inline constexpr uint32_t kDOutBScaleMax = 4096;
inline constexpr uint32_t kTxEdgeMax = 15;  // fall and rise alike
inline constexpr uint32_t kPulsingModeMax = 2;
inline constexpr uint32_t kPulsesPerLineMin = 1;
inline constexpr uint32_t kPulsesPerLineMax = 150;
inline constexpr uint32_t kInterleaveMin = 1;
inline constexpr uint32_t kInterleaveMax = 4;
inline constexpr uint32_t kPulsingParamMax = 64;

}  // namespace lirex::sim::limits
