#pragma once

// The command path prints every payload and reply to standard output.
// Under the fuzzer that is noise at thousands of lines a second, so the
// harness sends it to /dev/null; the replay test keeps standard output,
// which carries its own report.

#include <fcntl.h>
#include <unistd.h>

namespace lirex::fuzz {

inline void quiet_stdout()
{
#if !defined(LIREX_FUZZ_REPLAY)
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
#endif
}

}  // namespace lirex::fuzz
