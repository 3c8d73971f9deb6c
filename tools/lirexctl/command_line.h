#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lirexctl {

struct OptionSpec {
    std::string name;  // with its dashes: "--frames"
    bool takes_value = false;
    // Takes the next token as its value only when that is a decimal
    // number ("--virtual 4"); alone it has the value "".
    bool takes_optional_count = false;
    // Another spelling of this option ("-m" for "--module"): its values are
    // kept under that name.
    std::string alias_of = {};
};

// Whether a token is a plain decimal number, as an optional count is.
bool is_count(const std::string& token);

// The tokens of one invocation sorted into options and positionals. Options
// may stand anywhere; "--" ends them. A token that reads as a negative
// number is a positional, so that a range check (not "unknown option")
// answers "set pulsing 0 120 1 0 -1 0".
class CommandLine {
public:
    CommandLine() = default;
    // Throws a usage ToolError for an unknown option or a missing value.
    CommandLine(const std::vector<std::string>& tokens, const std::vector<OptionSpec>& specs);

    bool has(const std::string& name) const { return options_.count(name) != 0; }
    // The last value given for the option.
    std::optional<std::string> value(const std::string& name) const;
    // Every value given for the option, in the order given.
    std::vector<std::string> values(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }

private:
    std::map<std::string, std::vector<std::string>> options_;
    std::vector<std::string> positionals_;
};

// Number parsing for the command line: decimal or 0x-prefixed hexadecimal,
// within [lo, hi]. Throws a usage ToolError "WHAT must be LO..HI (got TEXT)".
uint64_t parse_unsigned(const std::string& text, const std::string& what, uint64_t lo, uint64_t hi);
int64_t parse_signed(const std::string& text, const std::string& what, int64_t lo, int64_t hi);

}  // namespace lirexctl
