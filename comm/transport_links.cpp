#include "comm/transport.h"

#include "api/trace.h"

// The USB and Bluetooth links are not built yet: their opens fail as a link
// that cannot be reached, and their closes find nothing open.

int32_t KrOpenUsbPort()
{
    TraceHook("<ERROR> %s :Error opening USB port\n", "KrOpenUsbPort");
    return -1;
}

int32_t KrCloseUsbPort()
{
    TraceHook("<ERROR> %s :No port opened for communication\n", "KrCloseUsbPort");
    return -10;
}

int32_t KrOpenBTHSocket(const wchar_t*, void*)
{
    TraceHook("<ERROR> %s :Error opening bth socket\n", "KrOpenBTHSocket");
    return -1;
}

int32_t KrCloseBTHSocket()
{
    TraceHook("<ERROR> %s :No port opened for communication\n", "KrCloseBTHSocket");
    return -10;
}
