#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace lirexctl {

Progress::Progress(std::string task)
    : task_(std::move(task)), start_(std::chrono::steady_clock::now()), terminal_(isatty(STDERR_FILENO) == 1)
{
}

Progress::~Progress()
{
    if (shown_)
        std::fprintf(stderr, "\r\033[K");
}

double Progress::elapsed_seconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Progress::update(const std::string& status)
{
    if (!terminal_ || elapsed_seconds() < 1.0)
        return;
    std::fprintf(stderr, "\r\033[K%s: %s", task_.c_str(), status.c_str());
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace lirexctl
