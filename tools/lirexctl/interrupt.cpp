/*
 * A signal only sets a flag, which is not cleared again here; long-running code polls it and stops
 * in its normal flow, outside the handler.
 */
#include "interrupt.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lirexctl {

namespace {

std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted.store(true); }

}  // namespace

void catch_interrupts()
{
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted.load(); }

void sleep_unless_interrupted(double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The 50 ms slices bound how long an interrupt can go unnoticed during a long sleep.
    while (!interrupted() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace lirexctl
