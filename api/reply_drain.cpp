// The reply-drain setting: how long the drain before every command waits
// on an empty reply queue. Process-wide and independent of the library
// context, so it holds for the startup reads of Lirex_OpenLibrary.

#include "base/exception_boundary.h"
#include "base/trace.h"
#include "comm/transport.h"
#include "lirex/lirex.h"

extern "C" LIREX_API LIREX_RC Lirex_SetReplyDrain(uint32_t milliseconds)
{
    static const char* const kName = "Lirex_SetReplyDrain";
    if (milliseconds > kMaxReplyDrainMs) {
        TraceHook("<ERROR> %s: Invalid argument\n", kName);
        return LIREX_RC_INVALID_ARG;
    }
    return RunGuarded(kName, [&]() -> LIREX_RC {
        KrSetReplyDrain(milliseconds);
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_GetReplyDrain(uint32_t* milliseconds)
{
    static const char* const kName = "Lirex_GetReplyDrain";
    if (milliseconds == nullptr) {
        TraceHook("<ERROR> %s: Invalid argument\n", kName);
        return LIREX_RC_INVALID_ARG;
    }
    return RunGuarded(kName, [&]() -> LIREX_RC {
        *milliseconds = KrGetReplyDrain();
        return LIREX_RC_SUCCESS;
    });
}
