#pragma once

namespace lirexctl {

// SIGINT and SIGTERM end the long-running subcommands (stream, sim,
// capture) at their next check instead of killing the process, so that
// the library closes its links and the virtual module hangs up its pty.
void catch_interrupts();
bool interrupted();
// Sleeps up to seconds, returning early on an interrupt.
void sleep_unless_interrupted(double seconds);

}  // namespace lirexctl
