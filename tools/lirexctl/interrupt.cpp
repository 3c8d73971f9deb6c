#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace lirexctl {

namespace {

std::atomic<unsigned> g_interrupts{0};
// Written to by the handler so that a waiting thread wakes at once; both
// ends non-blocking, so a full pipe only drops wake-ups nobody needs.
int g_wake[2] = {-1, -1};

void on_signal(int)
{
    const int saved = errno;
    g_interrupts.fetch_add(1);
    if (g_wake[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(g_wake[1], &byte, 1);
    }
    errno = saved;
}

}  // namespace

void catch_interrupts()
{
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_wake[0] = g_wake[1] = -1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupts.load() != 0; }

unsigned interrupts() { return g_interrupts.load(); }

void sleep_unless_interrupted(double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The 50 ms slices bound how long an interrupt can go unnoticed during a long sleep.
    while (!interrupted() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void await_interrupt(std::chrono::steady_clock::time_point until)
{
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
        return;
    }
    // Rounded up so that the last wait does not spin on zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (g_wake[0] < 0) {
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(50)));
        return;
    }
    pollfd p{g_wake[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000))) > 0) {
        char drain[64];
        while (read(g_wake[0], drain, sizeof drain) > 0) {
        }
    }
}

void wake_interrupt_waiters()
{
    if (g_wake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(g_wake[1], &byte, 1);
    }
}

}  // namespace lirexctl
