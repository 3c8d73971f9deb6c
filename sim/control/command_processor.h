#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sim/control/virtual_module.h"

namespace lirex::sim {

// Command identifiers the control processor answers.
enum class ModuleCommand : uint8_t {
    SpiPeek = 0x00,
    SpiPoke = 0x01,
    SetSensingState = 0x1B,
    GetSensingState = 0x1C,
    SetSensingDataInterface = 0x1D,
    GetSensingDataInterface = 0x1E,
    SetTofPulsingConfig = 0x1F,
    GetTofPulsingConfig = 0x20,
    SetTofDataFormat = 0x21,
    GetTofDataFormat = 0x22,
    SetTxFallRise = 0x23,
    GetTxFallRise = 0x24,
    SetDOutBScale = 0x25,
    GetDOutBScale = 0x26,
    SetCalData = 0x27,
    GetCalData = 0x28,
};

// Reply status bytes the module uses besides 0. They reach the host's
// application as signed codes: 0xFA is -6 (a parameter out of range, a
// short parameter list, a calibration chunk out of order or out of
// bounds), 0xFE is -2 (a command the module does not know).
inline constexpr uint8_t kStatusInvalidArgument = 0xFA;
inline constexpr uint8_t kStatusUnknownCommand = 0xFE;

inline constexpr uint32_t kCalibrationChunkBytes = 4000;

// A calibration block being written chunk by chunk over one link. The
// chunks must arrive in order from start 0; the block replaces the stored
// one only when its last chunk arrives, so a reader never sees half a block.
struct CalibrationUpload {
    bool active = false;
    uint32_t total = 0;
    uint32_t next = 0;  // start the next chunk must have
    std::vector<uint8_t> block;
};

struct CommandResult {
    uint8_t status = 0;
    std::vector<uint8_t> data;  // reply bytes after the status byte
};

// Runs one command against the module: params are the command payload's
// bytes after the command identifier (little-endian, no gaps). Settings
// change only when the status is 0.
CommandResult execute_command(VirtualModule& module, CalibrationUpload& upload, uint8_t command,
                              std::span<const uint8_t> params);

}  // namespace lirex::sim
