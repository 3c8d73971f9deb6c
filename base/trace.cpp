/*
 * Formats a printf-style message and hands it to the console logger as one debug record, returning
 * before any formatting work when that level is off.
 */
#include "base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/console_logger.h"
#include "base/log.h"

void TraceHook(const char* format, ...)
{
    if (format == nullptr) {
        return;
    }
    const auto& logger = krel::console_logger();
    if (!logger || !logger->should_log(spdlog::level::debug) ||
        !krel::log::enabled(krel::log::Level::Debug)) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // Measures only; it runs on a copy because vsnprintf uses up the list the second pass needs.
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return;
    }
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    text.resize(static_cast<size_t>(needed));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    try {
        // Passed as an argument, so braces in the text are not parsed.
        logger->debug("{}", text);
    } catch (...) {
        // A failing sink must never take a caller down.
    }
}
