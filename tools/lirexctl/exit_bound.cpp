/*
 * Runs a watcher thread that ends the whole process if the command has not finished by a deadline.
 * The constructor sets the deadline and starts the thread, the command records its outcome as it
 * goes, and the destructor disarms the watcher and joins it. If the deadline or a second interrupt
 * comes first, the watcher prints the recorded outcome and exits with its code.
 */
#include "exit_bound.h"

#include <unistd.h>

#include <algorithm>

#include "interrupt.h"

namespace lirexctl {

namespace {

// Written with write(2): the stuck thread may hold stdio's locks.
void say(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // One call may take only part of the text, so the rest is sent again; an error ends the
        // attempt, as the exit must not wait for it.
        const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

ExitBound::ExitBound(std::optional<double> seconds)
{
    using clock = std::chrono::steady_clock;
    // Without `seconds` the deadline is never reached by itself, and only an interrupt brings it
    // nearer. With 10 seconds it lies 12 s ahead.
    const auto deadline = seconds ? clock::now() + std::chrono::duration_cast<clock::duration>(
                                                       std::chrono::duration<double>(*seconds) + kGrace)
                                  : clock::time_point::max();
    watcher_ = std::thread([this, deadline] { watch(deadline); });
}

ExitBound::~ExitBound()
{
    // Set before the wake, so that the woken watcher finds it true and returns; otherwise the join
    // could last until the deadline.
    disarmed_.store(true);
    wake_interrupt_waiters();
    watcher_.join();
}

void ExitBound::set_outcome(ExitCode code, const std::string& message)
{
    // Code and message change under one lock, so the watcher cannot pair the code of one outcome
    // with the message of another.
    const std::lock_guard<std::mutex> lock(mutex_);
    code_ = code;
    message_ = message;
}

void ExitBound::watch(std::chrono::steady_clock::time_point deadline)
{
    bool interrupt_seen = false;
    for (;;) {
        if (disarmed_.load()) {
            return;
        }
        const unsigned count = interrupts();
        const auto now = std::chrono::steady_clock::now();
        if (count >= 2) {
            leave("interrupted again");
        }
        if (count == 1 && !interrupt_seen) {
            interrupt_seen = true;
            // Can only shorten the wait: with a deadline at 12 s, an interrupt at 3 s moves it to
            // 5 s.
            deadline = std::min(deadline, now + kGrace);
        }
        if (now >= deadline) {
            leave(interrupt_seen ? "still closing 2 s after the interrupt" : "still running 2 s past --seconds");
        }
        await_interrupt(deadline);
    }
}

void ExitBound::leave(const char* why)
{
    std::string message;
    ExitCode code = kExitOk;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        code = code_;
        message = message_;
    }
    say(std::string("lirexctl: ") + why + "; leaving without closing the DDS domain\n");
    if (!message.empty()) {
        say("lirexctl: " + message + "\n");
    }
    // Unlike `exit`, this runs no static destructors or exit handlers, which could block on the
    // stuck thread.
    _exit(code);
}

}  // namespace lirexctl
