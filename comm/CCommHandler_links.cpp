/*
 * Opens a USB or Bluetooth port and passes it, already open, to OpenWithPort, which adopts it and
 * starts the reader thread. USB tries two port types in turn and keeps the first that opens. Until
 * the handover the port belongs to a local unique_ptr, so a failure leaves the handler without a
 * port.
 */
#include <memory>
#include <new>

#include "base/trace.h"
#include "comm/CCommHandler.h"
#include "ports/CBTPort.h"
#include "ports/CUsbPort.h"
#include "ports/LibUsbCPort.h"

// The USB and Bluetooth forms of OpenPort, with the ports they build.

int32_t CCommHandler::OpenPort()
{
    return OpenUsbPort(std::string());
}

int32_t CCommHandler::OpenUsbPort(const std::string& moduleSerial)
{
    static const char* const kName = "CCommHandler::OpenPort";
    // Only an early exit that spares opening a device for nothing: the lock is released again on
    // return, so OpenWithPort repeats the check when it stores the port.
    if (HasPort()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    std::unique_ptr<CPort> opened;

    // The bulk face first; the HID face when the bulk face cannot be used.
    if (std::unique_ptr<LibUsbCPort> bulk(new (std::nothrow) LibUsbCPort()); bulk) {
        // The serial number has to be set before OpenPort, which picks the device.
        if (!moduleSerial.empty()) {
            bulk->SetModuleSerial(moduleSerial);
        }
        if (bulk->OpenPort() == 0) {
            opened = std::move(bulk);
        } else {
            bulk->ClosePort();
        }
    }
    if (!opened) {
        if (std::unique_ptr<CUsbPort> hid(new (std::nothrow) CUsbPort()); hid) {
            if (!moduleSerial.empty()) {
                hid->SetModuleSerial(moduleSerial);
            }
            if (hid->OpenPort() == 0) {
                opened = std::move(hid);
            } else {
                hid->ClosePort();
            }
        }
    }
    if (!opened) {
        TraceHook("<ERROR> %s : Unable to open KRELDev USB port\n", kName);
        // The results of both attempts are dropped, so the caller gets this one code whichever
        // step failed. The Bluetooth form returns its port's own code.
        return LIREX_RC_FAILURE;
    }
    return OpenWithPort(std::move(opened));
}

int32_t CCommHandler::OpenPort(const wchar_t* address, void* context)
{
    static const char* const kName = "CCommHandler::OpenPort";
    if (address == nullptr || context == nullptr) {
        TraceHook("<ERROR>%s: Invalid Arguments.\n", kName);
        return LIREX_RC_INVALID_ARG;
    }
    if (HasPort()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    std::unique_ptr<CBTPort> port(new (std::nothrow) CBTPort());
    if (!port) {
        TraceHook("<ERROR> %s :Error memory allocation failure- OSAL open bth socket \n", kName);
        return LIREX_RC_FAILURE;
    }
    const int32_t rc = port->OpenPort(address, context);
    if (rc != 0) {
        TraceHook("<ERROR> %s :Error during OSAL open bth socket \n", kName);
        return rc;
    }
    return OpenWithPort(std::move(port));
}
