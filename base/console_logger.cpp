#include "base/console_logger.h"

#include "base/log.h"

namespace krel {
namespace {

// Never put into spdlog's registry: that registry belongs to the process,
// and an application may have (or later make) a logger of the same name
// with a level of its own. Registering there would take the name from it,
// and spdlog's registry-wide calls would reach into it.
std::shared_ptr<spdlog::logger> make_console_logger()
{
    // Its one sink is the log sink's, so that an application's log
    // handler receives these records in place of standard output.
    auto logger = std::make_shared<spdlog::logger>("console", log::make_console_sink());
    logger->set_level(spdlog::level::info);
    return logger;
}

}  // namespace

const std::shared_ptr<spdlog::logger>& console_logger()
{
    // Never destroyed: reader threads and the unload path may still trace
    // while other statics of the process are being torn down.
    static const auto* const logger = new std::shared_ptr<spdlog::logger>(make_console_logger());
    return *logger;
}

}  // namespace krel
