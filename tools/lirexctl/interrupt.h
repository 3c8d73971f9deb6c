#pragma once

#include <chrono>

namespace lirexctl {

// SIGINT and SIGTERM end the long-running subcommands (stream, sim,
// capture) at their next check instead of killing the process, so that
// the library closes its links and the virtual module hangs up its pty.
void catch_interrupts();
bool interrupted();
// How many SIGINT and SIGTERM arrived since catch_interrupts().
unsigned interrupts();
// Sleeps up to seconds, returning early on an interrupt.
void sleep_unless_interrupted(double seconds);
// Returns when an interrupt or wake_interrupt_waiters() arrives, or at
// `until`, whichever is first (now and then sooner): the caller checks
// what it waits for. Woken by the signal itself, not by polling.
void await_interrupt(std::chrono::steady_clock::time_point until);
void wake_interrupt_waiters();

}  // namespace lirexctl
