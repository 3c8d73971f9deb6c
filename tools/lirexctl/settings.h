#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lirexctl {

class Json;

// One setting as read from the module: a line for people and the fields
// for --json.
struct Reading {
    std::string name;
    std::string text;
    std::vector<std::pair<std::string, int64_t>> fields;  // a single "value" field prints as a number
};

void print_reading(const Reading& reading);
void add_reading(Json& json, const Reading& reading);

// Commands are prepared before the library opens, so that a bad name or a
// value out of range is answered before anything is sent.
using ReadOperation = std::function<Reading(void* link)>;
// What a write did: the setting as the module held it before, and as it
// was written.
struct Change {
    Reading before;
    Reading after;
};
using WriteOperation = std::function<Change(void* link)>;

// "NAME set to NEW, was OLD", and {"setting": NAME, "old": ..., "new": ...}.
void print_change(const Change& change);
void add_change(Json& json, const Change& change);

// The settings `get` reads when no name is given (all but spi, which needs
// an address).
const std::vector<std::string>& all_setting_names();
// Help text: one line per setting with its arguments and ranges.
std::string settings_help();

// Throw a usage ToolError for an unknown name, bad arguments or values out
// of range; selector is checked too (0..2 when reading, 0..1 when setting).
ReadOperation prepare_read(const std::string& name, const std::vector<std::string>& args, uint32_t selector);
WriteOperation prepare_write(const std::string& name, const std::vector<std::string>& args, uint32_t selector);

// Helpers shared with `info`.
std::string data_format_text(uint32_t format);

}  // namespace lirexctl
