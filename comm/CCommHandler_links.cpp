#include "comm/CCommHandler.h"

#include "api/trace.h"

// The USB and Bluetooth forms of OpenPort belong with their link ports;
// until those are wired in here, both links report that they cannot open.

int32_t CCommHandler::OpenPort()
{
    TraceHook("<ERROR> %s : Unable to open KRELDev USB port\n", "CCommHandler::OpenPort");
    return -1;
}

int32_t CCommHandler::OpenPort(const wchar_t* address, void* context)
{
    TraceHook("<ERROR> %s :Error during OSAL open bth socket \n", "CCommHandler::OpenPort");
    return -1;
}
