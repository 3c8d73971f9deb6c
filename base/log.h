#pragma once

// The library's log sink: where every line the library writes ends up.
//
// Without an application handler the output is what it has always been:
// payload dumps and the other direct lines on standard output, the
// "console" logger's records through its colour console sink. With a
// handler, the same lines go to the handler, one call per line, and
// nothing reaches standard output or standard error.
//
// Threading: one mutex serialises every delivery and every handler swap,
// so the handler is never entered from two threads at once, and once
// set_handler returns the previous handler is neither running nor called
// again. A handler that calls back into the library cannot deadlock on
// that mutex: lines logged from inside the handler are dropped, and
// set_handler from inside it is refused.

#include <cstdint>
#include <memory>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace krel::log {

// The values of the public LIREX_LOG_* levels.
enum class Level : int32_t {
    Payload = 0,  // hex dumps of command and reply payloads
    Debug = 1,    // "<INFO>" and "<ERROR>" traces, the streaming library's debug records
    Info = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    Off = 6,
};

using Handler = void (*)(int32_t level, const char* message, void* user);

// Whether a line of this level passes the level set; callers test it
// before they format a payload dump.
bool enabled(Level level) noexcept;

// Writes complete lines (each ending in '\n') that have no logger of their
// own: on standard output, flushed, without a handler; otherwise each line
// without its newline to the handler.
void write(Level level, std::string_view text) noexcept;
// printf formatting of one or more lines for write().
void print(Level level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

// Null restores the default output. False when called from inside the
// handler.
bool set_handler(Handler handler, void* user) noexcept;
// False for a level outside Payload..Off.
bool set_level(int32_t level) noexcept;
// A level by its public name, with or without the LIREX_LOG_ prefix, in any
// case, or by its number: how LIREX_LOG_LEVEL sets the level a process
// starts with. False, `level` untouched, for anything else.
bool level_from_name(const char* text, Level* level) noexcept;
Level level() noexcept;

// The sink the "console" logger is built with: its records go to the
// colour console on standard output, or to the handler while one is set.
// Both paths pass the level set here after the logger's own level.
std::shared_ptr<spdlog::sinks::sink> make_console_sink();

}  // namespace krel::log
