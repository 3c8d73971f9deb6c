#include "sim/serial/pseudo_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <array>

#include "lirex/lirex.h"

namespace lirex::sim {

int32_t open_pseudo_terminal(PseudoTerminal& out)
{
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return LIREX_RC_FAILURE;
    }
    std::array<char, 128> name{};
    if (::ptsname_r(master.get(), name.data(), name.size()) != 0) {
        return LIREX_RC_FAILURE;
    }
    UniqueFd slave(::open(name.data(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!slave.valid()) {
        return LIREX_RC_FAILURE;
    }
    // Raw from the start: no echo of commands back to the host, no line
    // editing, no translation of the binary packets.
    termios settings{};
    if (::tcgetattr(slave.get(), &settings) != 0) {
        return LIREX_RC_FAILURE;
    }
    ::cfmakeraw(&settings);
    if (::tcsetattr(slave.get(), TCSANOW, &settings) != 0) {
        return LIREX_RC_FAILURE;
    }
    out.master = std::move(master);
    out.slave = std::move(slave);
    out.slavePath = name.data();
    return LIREX_RC_SUCCESS;
}

}  // namespace lirex::sim
