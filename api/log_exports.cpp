// Log output under the application's control: a handler for every line the
// library writes, and the level below which lines are dropped. Neither
// needs the library open, so the output of Lirex_OpenLibrary can be caught.

#include "base/exception_boundary.h"
#include "base/log.h"
#include "lirex/lirex.h"

extern "C" LIREX_API LIREX_RC Lirex_SetLogHandler(Lirex_LogHandler handler, void* user)
{
    return RunGuarded("Lirex_SetLogHandler", [&]() -> LIREX_RC {
        // Refused from inside the handler, whose delivery holds the lock
        // a swap needs.
        return krel::log::set_handler(handler, user) ? LIREX_RC_SUCCESS : LIREX_RC_FAILURE;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_SetLogLevel(int32_t level)
{
    return RunGuarded("Lirex_SetLogLevel", [&]() -> LIREX_RC {
        return krel::log::set_level(level) ? LIREX_RC_SUCCESS : LIREX_RC_INVALID_ARG;
    });
}
