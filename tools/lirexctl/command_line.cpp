/*
 * Sorts command-line tokens into options and positionals, and turns number texts into
 * range-checked integers. The constructor does all the sorting in one pass against the caller's
 * option list and stores each value as text under the option's main name, with an empty string
 * where there is none. Commands later fetch those texts and hand them to the number parsers. Both
 * halves report bad input by throwing a usage error.
 */
#include "command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "tool_error.h"

namespace lirexctl {

namespace {

bool looks_negative_number(const std::string& token)
{
    // The digit after the dash decides: "-1" is a number, while "-m" and "-.5" are not.
    return token.size() > 1 && token[0] == '-' && std::isdigit(static_cast<unsigned char>(token[1]));
}

// Returns a pointer into `specs`, or null for an unknown name; it holds only as long as that list
// is left alone.
const OptionSpec* find_spec(const std::vector<OptionSpec>& specs, const std::string& name)
{
    for (const auto& spec : specs)
        if (spec.name == name)
            return &spec;
    return nullptr;
}

std::string range_text(int64_t lo, int64_t hi, bool unbounded)
{
    if (unbounded)
        return std::to_string(lo) + " or more";
    return std::to_string(lo) + ".." + std::to_string(hi);
}

}  // namespace

CommandLine::CommandLine(const std::vector<std::string>& tokens, const std::vector<OptionSpec>& specs)
{
    bool options_ended = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        // A lone "-" and an empty token are positionals too, and after "--" everything is, even a
        // token that looks like an option.
        if (options_ended || token.empty() || token[0] != '-' || token == "-" || looks_negative_number(token)) {
            positionals_.push_back(token);
            continue;
        }
        if (token == "--") {
            options_ended = true;
            continue;
        }
        std::string name = token;
        std::optional<std::string> inline_value;
        // Splits at the first "=", so "--a=b=c" gives the value "b=c". Short options are not
        // split: "-m=5" is looked up whole.
        if (const auto eq = token.find('='); eq != std::string::npos && token.rfind("--", 0) == 0) {
            name = token.substr(0, eq);
            inline_value = token.substr(eq + 1);
        }
        const OptionSpec* spec = find_spec(specs, name);
        if (spec == nullptr)
            throw usage_error("unknown option " + name + " (see 'lirexctl --help')");
        // Renamed before anything is stored, so `has` and `value` need only the main name, and
        // error texts show it as well.
        if (!spec->alias_of.empty())
            name = spec->alias_of;
        if (spec->takes_optional_count) {
            if (inline_value) {
                if (!is_count(*inline_value))
                    throw usage_error("option " + name + " takes a number (got '" + *inline_value + "')");
                options_[name].push_back(*inline_value);
            } else if (i + 1 < tokens.size() && is_count(tokens[i + 1])) {
                options_[name].push_back(tokens[++i]);
            } else {
                options_[name].push_back("");
            }
            continue;
        }
        if (!spec->takes_value) {
            if (inline_value)
                throw usage_error("option " + name + " takes no value");
            options_[name].push_back("");
            continue;
        }
        if (inline_value) {
            options_[name].push_back(*inline_value);
        } else if (i + 1 < tokens.size()) {
            // Takes the next token whatever it looks like, so a value may begin with a dash;
            // "--seconds --json" makes "--json" the value.
            options_[name].push_back(tokens[++i]);
        } else {
            throw usage_error("option " + name + " needs a value");
        }
    }
}

std::optional<std::string> CommandLine::value(const std::string& name) const
{
    const auto it = options_.find(name);
    if (it == options_.end() || it->second.empty())
        return std::nullopt;
    return it->second.back();
}

std::vector<std::string> CommandLine::values(const std::string& name) const
{
    const auto it = options_.find(name);
    return it == options_.end() ? std::vector<std::string>{} : it->second;
}

bool is_count(const std::string& token)
{
    return !token.empty() && std::all_of(token.begin(), token.end(),
                                         [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

uint64_t parse_unsigned(const std::string& text, const std::string& what, uint64_t lo, uint64_t hi)
{
    const bool unbounded = hi == UINT64_MAX;
    const auto fail = [&]() {
        return usage_error(what + " must be " +
                           range_text(static_cast<int64_t>(lo), static_cast<int64_t>(hi), unbounded) +
                           " (got '" + text + "')");
    };
    // `strtoull` would skip leading blanks and accept a minus sign, turning "-1" into a huge
    // number; requiring a digit first rules out both.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        throw fail();
    // The base is chosen here rather than by `strtoull`, so a leading zero does not mean octal:
    // "010" is 10 and "0x10" is 16.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // `errno` catches overflow and `*end` catches trailing text such as "5s"; `errno` had to be
    // cleared first because success does not reset it.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi)
        throw fail();
    return v;
}

int64_t parse_signed(const std::string& text, const std::string& what, int64_t lo, int64_t hi)
{
    const bool unbounded = hi == INT64_MAX || hi == INT32_MAX;
    const auto fail = [&]() {
        return usage_error(what + " must be " + range_text(lo, hi, unbounded) + " (got '" + text + "')");
    };
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    // Demands a digit right after the optional minus, which refuses "-", "+5" and leading blanks
    // that `strtoll` would let through.
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits[0])))
        throw fail();
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        throw fail();
    return v;
}

}  // namespace lirexctl
