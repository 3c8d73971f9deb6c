#pragma once

#include <cstdint>
#include <string>

#include "sim/serial/unique_fd.h"

namespace lirex::sim {

// A new pseudo-terminal in raw mode: the master the module serves, its own
// end of the slave (held so the master sees no hang-up between host opens)
// and the slave's path, which the host opens as its serial port.
struct PseudoTerminal {
    UniqueFd master;
    UniqueFd slave;
    std::string slavePath;
};

// 0 or a negative LIREX_RC.
int32_t open_pseudo_terminal(PseudoTerminal& out);

}  // namespace lirex::sim
