#include "base/console_logger.h"

#include "base/log.h"

namespace krel {
namespace {

std::shared_ptr<spdlog::logger> make_console_logger()
{
    try {
        if (auto existing = spdlog::get("console")) {
            return existing;
        }
        // Its one sink is the log sink's, so that an application's log
        // handler receives these records in place of standard output.
        auto logger = std::make_shared<spdlog::logger>("console", log::make_console_sink());
        spdlog::initialize_logger(logger);
        logger->set_level(spdlog::level::info);
        return logger;
    } catch (...) {
        return spdlog::get("console");
    }
}

}  // namespace

const std::shared_ptr<spdlog::logger>& console_logger()
{
    // Never destroyed: reader threads and the unload path may still trace
    // while other statics of the process are being torn down.
    static const auto* const logger = new std::shared_ptr<spdlog::logger>(make_console_logger());
    return *logger;
}

namespace {

// Created when the library is loaded, not on first use, so that the
// registry knows "console" before any application call.
[[maybe_unused]] const bool g_created_at_load = (console_logger(), true);

}  // namespace

}  // namespace krel
