#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tool_error.h"

namespace lirexctl {

// Ends the process at a bound that nothing it waits on can stretch. A DDS
// domain's teardown joins its receive threads, which it wakes by sending
// to its own sockets; with the network gone (an interface down, a
// namespace deleted) that send never arrives and the join never returns.
// So a command that may be left in such a domain arms this: by `seconds`
// (when given) plus a grace, or a grace after SIGINT or SIGTERM (at once
// on a second one), the process exits with the outcome the command set
// last, its message on standard error as main would print it.
// catch_interrupts() must have been called.
class ExitBound {
public:
    static constexpr std::chrono::milliseconds kGrace{2000};

    // Until set_outcome(), the bound exits with kExitModuleError.
    explicit ExitBound(std::optional<double> seconds);
    ~ExitBound();  // disarms
    ExitBound(const ExitBound&) = delete;
    ExitBound& operator=(const ExitBound&) = delete;

    // The outcome to exit with if the bound ends the process; the message
    // (empty for none) is printed as "lirexctl: <message>".
    void set_outcome(ExitCode code, const std::string& message = {});

private:
    void watch(std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void leave(const char* why);

    std::mutex mutex_;
    ExitCode code_ = kExitModuleError;  // under mutex_
    std::string message_;               // under mutex_
    std::atomic<bool> disarmed_{false};
    std::thread watcher_;
};

}  // namespace lirexctl
