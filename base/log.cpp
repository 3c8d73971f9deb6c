#include "base/log.h"

#include <strings.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>

#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace krel::log {
namespace {

// The level the process starts with: LIREX_LOG_LEVEL when it names one,
// else everything. A value that names none is said once, on standard error,
// so a misspelt setting does not pass unnoticed.
int32_t StartLevel()
{
    const char* text = std::getenv("LIREX_LOG_LEVEL");
    if (text == nullptr || *text == '\0') {
        return static_cast<int32_t>(Level::Payload);
    }
    Level level = Level::Payload;
    if (!level_from_name(text, &level)) {
        std::fprintf(stderr,
                     "lirex: LIREX_LOG_LEVEL=%s names no level (PAYLOAD, DEBUG, INFO, WARNING, ERROR, CRITICAL, "
                     "OFF); every line is written\n",
                     text);
    }
    return static_cast<int32_t>(level);
}

struct SinkState {
    std::mutex mutex;  // serialises deliveries and handler swaps
    Handler handler = nullptr;
    void* user = nullptr;
    std::atomic<int32_t> level{StartLevel()};
};

SinkState& state()
{
    // Never destroyed: reader threads may log while the process's statics
    // are torn down.
    static auto* const s = new SinkState;
    return *s;
}

// Set while this thread runs the handler.
thread_local bool t_in_handler = false;

// Hands each line of text to the handler; the mutex is held.
void deliver_lines(const SinkState& s, Level level, std::string_view text) noexcept
{
    t_in_handler = true;
    try {
        std::string line;
        // Splits at newlines, drops a trailing carriage return and skips empty lines: "a\r\n\nb"
        // gives two calls, "a" and "b". A last line without a newline is delivered too.
        while (!text.empty()) {
            const size_t end = text.find('\n');
            line.assign(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            // The string is reused for the next line, so the pointer is valid only during the
            // call; a handler that keeps the text must copy it.
            s.handler(static_cast<int32_t>(level), line.c_str(), s.user);
        }
    } catch (...) {
        // Neither a failing allocation nor a handler written in C++ that
        // throws may take the logging thread down.
    }
    // Stands after the catch so that a throwing handler also clears it; left set, it would silence
    // this thread for good.
    t_in_handler = false;
}

Level level_of(spdlog::level::level_enum level)
{
    // No record maps to Payload, which only direct writes can carry. Anything unlisted becomes
    // Off, which enabled() refuses.
    switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warning;
    case spdlog::level::err: return Level::Error;
    case spdlog::level::critical: return Level::Critical;
    default: return Level::Off;
    }
}

// The one sink of the "console" logger. The colour console sink it holds
// keeps its own pattern and colours for standard output; the handler gets
// the record's text alone.
class ConsoleSink final : public spdlog::sinks::sink {
public:
    ConsoleSink() : console_(std::make_shared<spdlog::sinks::stdout_color_sink_mt>()) {}

    void log(const spdlog::details::log_msg& msg) override
    {
        const Level level = level_of(msg.level);
        if (!enabled(level) || t_in_handler)
            return;
        SinkState& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.handler != nullptr)
            deliver_lines(s, level, std::string_view(msg.payload.data(), msg.payload.size()));
        else
            console_->log(msg);
    }
    // Bypasses the mutex above, since it touches neither the handler nor its user pointer.
    void flush() override { console_->flush(); }
    void set_pattern(const std::string& pattern) override { console_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override
    {
        console_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> console_;
};

}  // namespace

bool level_from_name(const char* text, Level* level) noexcept
{
    static constexpr const char* kNames[] = {"PAYLOAD", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "OFF"};
    if (text == nullptr || level == nullptr) {
        return false;
    }
    if (::strncasecmp(text, "LIREX_LOG_", 10) == 0) {
        text += 10;
    }
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(kNames)); ++i) {
        const bool number = text[0] == static_cast<char>('0' + i) && text[1] == '\0';
        if (number || ::strcasecmp(text, kNames[i]) == 0) {
            *level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

bool enabled(Level level) noexcept
{
    // Off needs its own test because it is the highest number: with the level set to Off, 6 >= 6
    // would let it through.
    return level != Level::Off && static_cast<int32_t>(level) >= state().level.load(std::memory_order_relaxed);
}

Level level() noexcept { return static_cast<Level>(state().level.load(std::memory_order_relaxed)); }

void write(Level level, std::string_view text) noexcept
{
    if (!enabled(level) || t_in_handler)
        return;
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.handler != nullptr) {
        deliver_lines(s, level, text);
        return;
    }
    // Written by length, so the text needs no terminator. Unlike the handler's path it keeps
    // newlines and empty lines as they are.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print(Level level, const char* format, ...) noexcept
{
    if (format == nullptr || !enabled(level) || t_in_handler)
        return;
    char small[256];
    va_list args;
    va_start(args, format);
    // vsnprintf uses up the list it is given, so the first attempt works on a copy and args stays
    // fresh for a second one.
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return;
    }
    // The length excludes the terminator: 255 characters still fit the buffer, 256 take the heap
    // path below.
    if (static_cast<size_t>(needed) < sizeof small) {
        va_end(args);
        write(level, std::string_view(small, static_cast<size_t>(needed)));
        return;
    }
    try {
        // One extra byte takes the terminator and is cut off again: 300 characters need 301 bytes.
        std::string text(static_cast<size_t>(needed) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
        va_end(args);
        write(level, text);
    } catch (...) {
        // Only the allocation can throw, as write() is noexcept, so args has not been ended yet
        // when control gets here. The line is dropped.
        va_end(args);
    }
}

bool set_handler(Handler handler, void* user) noexcept
{
    if (t_in_handler)
        return false;
    SinkState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.handler = handler;
    // Without a handler the user pointer is dropped, so no stale one is kept.
    s.user = handler != nullptr ? user : nullptr;
    return true;
}

bool set_level(int32_t level) noexcept
{
    // Accepts 0 to 6, Off included; -1 or 7 is refused and the level stays as it was.
    if (level < static_cast<int32_t>(Level::Payload) || level > static_cast<int32_t>(Level::Off))
        return false;
    state().level.store(level, std::memory_order_relaxed);
    return true;
}

std::shared_ptr<spdlog::sinks::sink> make_console_sink() { return std::make_shared<ConsoleSink>(); }

}  // namespace krel::log
