#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace lirexctl {

// Prints with printf formatting to standard output, above the status line.
// The library's own lines never reach standard output (see library_log.h).
void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A small JSON text builder: values are appended in order, commas and
// escaping are handled here.
class Json {
public:
    Json& begin_object();
    Json& end_object();
    Json& begin_array();
    Json& end_array();
    Json& key(std::string_view name);
    Json& value(std::string_view text);
    Json& value(const char* text) { return value(std::string_view(text)); }
    Json& value(int64_t number);
    Json& value(uint64_t number);
    Json& value(int32_t number) { return value(int64_t{number}); }
    Json& value(uint32_t number) { return value(uint64_t{number}); }
    Json& value(double number);
    Json& value(bool flag);
    Json& null();
    const std::string& str() const { return text_; }

private:
    void before_value();

    std::string text_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool after_key_ = false;
};

}  // namespace lirexctl
