#include "library_log.h"

#include <cstdio>
#include <string>

#include "lirex/lirex.h"
#include "lirex/toflib.h"
#include "progress.h"

namespace lirexctl {

namespace {

void to_stderr(int32_t /*level*/, const char* message, void* /*user*/)
{
    above_status_line([message]() { std::fprintf(stderr, "lirex: %s\n", message); });
}

// Quiet, the library's warnings still reach the user: they say that what
// the tool shows is not what was asked for (frames of another layout than
// the module's setting, a device described oddly).
void warnings_only(int32_t level, const char* message, void* /*user*/)
{
    if (level != LIREX_LOG_WARNING)
        return;
    std::string text = message;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    warn(text);
}

}  // namespace

void route_library_log(bool verbose)
{
    Lirex_SetLogHandler(verbose ? to_stderr : warnings_only, nullptr);
    // Quiet, lines below a warning are not even formatted.
    Lirex_SetLogLevel(verbose ? LIREX_LOG_PAYLOAD : LIREX_LOG_WARNING);
    if (verbose)
        toflib_set_logging_level(LIREX_LOG_DEBUG);
}

}  // namespace lirexctl
