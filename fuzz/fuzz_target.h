#pragma once

// A harness is written once and built twice: as a libFuzzer executable
// (the default) and, with LIREX_FUZZ_REPLAY defined, into the normal test
// suite, which replays every file of fuzz/corpus/<name>/ through it under
// gcc and its sanitizers.
//
//     LIREX_FUZZ_TARGET(lrcp_stream)(const uint8_t* data, size_t size) { ... }
//
// A harness returns 0 and signals a fault with LIREX_FUZZ_CHECK, which
// aborts, so that both the fuzzer and the replay test stop on it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace lirex::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);

struct Target {
    std::string name;
    TargetFn run;
};

inline std::vector<Target>& targets()
{
    static std::vector<Target> all;
    return all;
}

inline bool register_target(const char* name, TargetFn run)
{
    targets().push_back({name, run});
    return true;
}

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
    std::abort();
}

}  // namespace lirex::fuzz

#define LIREX_FUZZ_CHECK(condition)                                              \
    do {                                                                         \
        if (!(condition)) {                                                      \
            ::lirex::fuzz::check_failed(#condition, __FILE__, __LINE__);         \
        }                                                                        \
    } while (0)

#if defined(LIREX_FUZZ_REPLAY)
#define LIREX_FUZZ_TARGET(name)                                                   \
    static int lirex_fuzz_##name(const uint8_t*, size_t);                         \
    [[maybe_unused]] static const bool lirex_fuzz_registered_##name =             \
        ::lirex::fuzz::register_target(#name, lirex_fuzz_##name);                 \
    static int lirex_fuzz_##name
#else
#define LIREX_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput
#endif
