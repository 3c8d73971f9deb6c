#pragma once

#include <cstdint>

#include "lirex/lirex.h"

// Port results (ports/CPort.h) that have no public LIREX_RC name: they stay
// inside the communication handler, which tries the next port or retries
// the read, and never reach an export.
namespace lirex::ports {

inline constexpr int32_t kNoModuleFound = -2;     // no device with the module's USB ids
inline constexpr int32_t kClaimFailed = -3;       // the USB interface could not be claimed
inline constexpr int32_t kLibraryNotReady = -5;   // the USB library did not initialise
inline constexpr int32_t kPacketTooLarge = -11;   // the incoming packet does not fit the buffer

}  // namespace lirex::ports
