/*
 * Picks which of two handlers gets the library's messages: one prints them to standard error above
 * the status line, the other discards them.
 */
#include "library_log.h"

#include <cstdio>

#include "lirex/lirex.h"
#include "lirex/toflib.h"
#include "progress.h"

namespace lirexctl {

namespace {

void to_stderr(int32_t /*level*/, const char* message, void* /*user*/)
{
    above_status_line([message]() { std::fprintf(stderr, "lirex: %s\n", message); });
}

void drop(int32_t, const char*, void*) {}

}  // namespace

void route_library_log(bool verbose)
{
    Lirex_SetLogHandler(verbose ? to_stderr : drop, nullptr);
    // Quiet, the lines are not even formatted.
    Lirex_SetLogLevel(verbose ? LIREX_LOG_PAYLOAD : LIREX_LOG_OFF);
    // Without verbose this second level is left as it was.
    if (verbose)
        toflib_set_logging_level(LIREX_LOG_DEBUG);
}

}  // namespace lirexctl
