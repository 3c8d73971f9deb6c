#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace krel::toflib {

// Truncation toward zero for values that come from outside (calibration
// and application tables may hold anything): NaN gives 0 and values beyond
// the 32-bit range saturate instead of being undefined.
inline int32_t truncate_to_int32(float value)
{
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483648.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

inline int32_t saturate_to_int32(int64_t value)
{
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

}  // namespace krel::toflib
