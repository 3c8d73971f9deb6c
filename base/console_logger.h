#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace krel {

// The library's one logger, named "console": its sink writes to a
// thread-safe colour console on standard output, or to the application's
// log handler while one is set (base/log.h). The library holds it for its
// whole life and keeps it out of spdlog's process-wide registry, so an
// application's own "console" logger, made before or after the library
// loads, keeps its name and its level. Level info by default; the
// logger's level (toflib_set_logging_level) filters before the log sink's
// level.
const std::shared_ptr<spdlog::logger>& console_logger();

}  // namespace krel
