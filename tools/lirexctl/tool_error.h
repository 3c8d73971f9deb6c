#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lirexctl {

// Exit codes; listed in --help so scripts can rely on them.
enum ExitCode : int {
    kExitOk = 0,
    kExitModuleError = 1,  // the library or the module refused or failed
    kExitUsage = 2,        // bad command line: unknown name, value out of range
    kExitNoDevice = 3,     // no module (or no video bridge) on the chosen link
    kExitFileError = 4,    // a file could not be read or written
};

// Ends a subcommand: main prints "lirexctl: <message>" on one line and exits
// with the code.
class ToolError : public std::runtime_error {
public:
    ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

inline ToolError usage_error(const std::string& message) { return ToolError(kExitUsage, message); }

// The name and meaning of a library result, e.g. "-4 (no reply from the module)".
std::string describe_rc(int32_t rc);

// Throws a ToolError for a failed library call: "what failed: -4 (no reply
// from the module)" plus a hint of what to try next where one helps.
[[noreturn]] void throw_library_error(const std::string& what, int32_t rc);

// Returns normally for 0; for 1 (the module answered with a NACK) prints a
// warning and returns; otherwise throws as throw_library_error.
void check_rc(const std::string& what, int32_t rc);

}  // namespace lirexctl
