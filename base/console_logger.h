#pragma once

#include <memory>

#include <spdlog/spdlog.h>

namespace krel {

// The library's one logger, named "console": a thread-safe colour console
// sink on standard output, registered when the library loads and held for
// its whole life. Level info by default.
const std::shared_ptr<spdlog::logger>& console_logger();

}  // namespace krel
