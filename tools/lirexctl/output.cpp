/*
 * Writes results in two forms: formatted text goes to standard output while the status line is
 * cleared, and JSON grows in a string. In the builder each value first passes through
 * before_value(), which places commas from a stack with one flag per open container. Calls must
 * nest properly, since closing an object or array pops that stack.
 */
#include "output.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "progress.h"

namespace lirexctl {

void print(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    above_status_line([&]() {
        std::vfprintf(stdout, fmt, args);
        std::fflush(stdout);
    });
    va_end(args);
}

void Json::before_value()
{
    // The key already placed the comma for the pair, so its value adds none: key a, value 1, key
    // b, value 2 gives "a":1,"b":2.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back())
            text_ += ',';
        first_.back() = false;
    }
}

Json& Json::begin_object()
{
    before_value();
    text_ += '{';
    // Pushed after before_value(), so that the comma follows the parent's flag and the new object
    // starts without one.
    first_.push_back(true);
    return *this;
}

Json& Json::end_object()
{
    text_ += '}';
    first_.pop_back();
    return *this;
}

Json& Json::begin_array()
{
    before_value();
    text_ += '[';
    first_.push_back(true);
    return *this;
}

Json& Json::end_array()
{
    text_ += ']';
    first_.pop_back();
    return *this;
}

Json& Json::key(std::string_view name)
{
    value(name);
    text_ += ':';
    after_key_ = true;
    return *this;
}

Json& Json::value(std::string_view s)
{
    before_value();
    text_ += '"';
    for (const char c : s) {
        switch (c) {
        case '"': text_ += "\\\""; break;
        case '\\': text_ += "\\\\"; break;
        case '\n': text_ += "\\n"; break;
        case '\t': text_ += "\\t"; break;
        case '\r': text_ += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                text_ += buf;
            } else {
                text_ += c;
            }
        }
    }
    text_ += '"';
    return *this;
}

Json& Json::value(int64_t n)
{
    before_value();
    text_ += std::to_string(n);
    return *this;
}

Json& Json::value(uint64_t n)
{
    before_value();
    text_ += std::to_string(n);
    return *this;
}

Json& Json::value(double n)
{
    before_value();
    // JSON has no literal for NaN or infinity.
    if (!std::isfinite(n)) {
        text_ += "null";
        return *this;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", n);
    text_ += buf;
    return *this;
}

Json& Json::value(bool b)
{
    before_value();
    text_ += b ? "true" : "false";
    return *this;
}

Json& Json::null()
{
    before_value();
    text_ += "null";
    return *this;
}

}  // namespace lirexctl
