#include "toflib/console_logger.h"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace krel::toflib {
namespace {

std::shared_ptr<spdlog::logger> make_console_logger()
{
    try {
        if (auto existing = spdlog::get("console")) {
            return existing;
        }
        auto logger = spdlog::stdout_color_mt("console");
        logger->set_level(spdlog::level::info);
        return logger;
    } catch (...) {
        return spdlog::get("console");
    }
}

// Created when the library is loaded, not on first use, so that the
// registry knows "console" before any application call.
const std::shared_ptr<spdlog::logger> g_console = make_console_logger();

}  // namespace

const std::shared_ptr<spdlog::logger>& console_logger()
{
    return g_console;
}

}  // namespace krel::toflib
