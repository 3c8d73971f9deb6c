#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace krel {

// The library's one logger, named "console": its sink writes to a
// thread-safe colour console on standard output, or to the application's
// log handler while one is set (base/log.h). Registered when the library
// loads and held for its whole life. Level info by default; the logger's
// level (toflib_set_logging_level) filters before the log sink's level.
const std::shared_ptr<spdlog::logger>& console_logger();

}  // namespace krel
