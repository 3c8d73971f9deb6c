#pragma once

// Collects what the "console" logger writes while it lives, at every level.
// Create it while no other thread logs.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "base/console_logger.h"

namespace lirex::test {

class LogCapture {
public:
    LogCapture()
        : logger_(krel::console_logger()),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)),
          level_(logger_->level())
    {
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture()
    {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything logged so far, one "level|message" line per record.
    std::string text()
    {
        logger_->flush();
        return text_.str();
    }
    bool contains(const std::string& line) { return text().find(line) != std::string::npos; }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace lirex::test
