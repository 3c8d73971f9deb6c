/*
 * Wraps the shared OpenInSlot and CloseSlot with the slot, trace texts and handler call of each
 * USB or Bluetooth link. Opening holds the set's slot lock until the handler call returns, so
 * Active() on that set waits meanwhile.
 */
#include "base/trace.h"
#include "comm/CCommHandler.h"
#include "comm/transport.h"
#include "comm/transport_slots.h"
#include "lirex/lirex.h"

// Opens and closes of the USB and Bluetooth links. The connection exports
// hold the global lock around each open and close of the default module's.

using transport::LinkKind;

int32_t KrOpenUsbPort()
{
    static const char* const kName = "KrOpenUsbPort";
    static const transport::OpenMessages kMessages{
        "<ERROR> %s :USB port already opened\n",
        "<ERROR> %s :Error allocating memory for USB communication handler\n",
        "<ERROR> %s :Error opening USB port\n"};
    // An unplugged link still fills its slot, so reopening returns -9 until KrCloseUsbPort has
    // emptied it.
    const int32_t rc = transport::OpenInSlot(transport::DefaultLinks(), LinkKind::Usb, kName, kMessages,
                                             [](CCommHandler& h) { return h.OpenPort(); });
    if (rc == LIREX_RC_SUCCESS) {
        TraceHook("<INFO> %s :USB port opened successfully\n", kName);
    }
    return rc;
}

int32_t KrCloseUsbPort()
{
    static const char* const kName = "KrCloseUsbPort";
    // The slot is empty afterwards even if ClosePort fails, so a second close returns -10.
    const int32_t rc = transport::CloseSlot(transport::DefaultLinks(), LinkKind::Usb, kName);
    if (rc == LIREX_RC_SUCCESS) {
        TraceHook("<INFO> %s : USB port closed successfully\n", kName);
    }
    return rc;
}

int32_t KrOpenUsbPort(transport::LinkSet& links)
{
    static const char* const kName = "KrOpenUsbPort";
    static const transport::OpenMessages kMessages{
        "<ERROR> %s :USB port already opened\n",
        "<ERROR> %s :Error allocating memory for USB communication handler\n",
        "<ERROR> %s :Error opening USB port\n"};
    // An empty serial follows the process-wide choice.
    const std::string serial = links.UsbSerial();
    return transport::OpenInSlot(links, LinkKind::Usb, kName, kMessages,
                                 [&](CCommHandler& h) { return h.OpenUsbPort(serial); });
}

int32_t KrOpenBTHSocket(const wchar_t* address, void* context)
{
    static const transport::OpenMessages kMessages{
        "<ERROR> %s :BTH socket already opened\n",
        "<ERROR> %s :Error allocating memory for bth communication handler\n",
        "<ERROR> %s :Error opening bth socket\n"};
    // Active() takes the first filled slot, so with USB also open, messages keep using USB after
    // this succeeds.
    return transport::OpenInSlot(transport::DefaultLinks(), LinkKind::Bluetooth, "KrOpenBTHSocket", kMessages,
                                 [&](CCommHandler& h) { return h.OpenPort(address, context); });
}

int32_t KrCloseBTHSocket()
{
    // ClosePort runs after the slot lock is released; a transaction still holding the link keeps
    // it alive until it returns.
    return transport::CloseSlot(transport::DefaultLinks(), LinkKind::Bluetooth, "KrCloseBTHSocket");
}
