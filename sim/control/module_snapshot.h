#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lirex::sim {

class VirtualModule;

// The module's settings as text, so that a process can keep them between
// runs: the control processor's settings, the ToF settings, the SPI
// registers that differ from zero and the calibration block. One setting a
// line, after the first line "lirex-virtual-module 1".
// (Without a module: the first one's.)
std::string save_module_snapshot(VirtualModule& module);
std::string save_module_snapshot();

// Parses the whole text before anything changes: a text that does not
// parse (unknown line, value out of range, missing setting) leaves the
// module as it is and gives the line that failed.
struct SnapshotError {
    int line = 0;
    std::string reason;
};
std::optional<SnapshotError> load_module_snapshot(VirtualModule& module, std::string_view text);
std::optional<SnapshotError> load_module_snapshot(std::string_view text);

}  // namespace lirex::sim
