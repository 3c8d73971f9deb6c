#include "lirex/lirex.h"

// The frame pipeline is not built yet: the library opens without one.
extern "C" LIREX_API LIREX_RC Lirex_Frame_Open(void)
{
    return LIREX_RC_NO_TOF_PIPELINE;
}

extern "C" LIREX_API LIREX_RC Lirex_Frame_Close(void)
{
    return LIREX_RC_NO_TOF_PIPELINE;
}
