#include <memory>

#include "api/trace.h"
#include "comm/CCommHandler.h"
#include "comm/transport.h"
#include "comm/transport_slots.h"

// Opens and closes of the USB and Bluetooth links. The connection exports
// hold the global lock around each of them.

using transport::LinkKind;

namespace {

struct LinkMessages {
    const char* alreadyOpened;
    const char* allocationFailed;
    const char* openFailed;
};

// The slot is filled only once the link is open, so no sender ever picks a
// handler whose open is still under way or has failed.
template <typename Open>
int32_t open_link(LinkKind kind, const char* name, const LinkMessages& messages, Open&& open)
{
    auto lock = transport::LockSlots();
    auto& slot = transport::Slot(kind);
    if (slot) {
        TraceHook(messages.alreadyOpened, name);
        return -9;
    }
    std::shared_ptr<CCommHandler> handler;
    try {
        handler = std::make_shared<CCommHandler>();
    } catch (...) {
        TraceHook(messages.allocationFailed, name);
        return -1;
    }
    const int32_t rc = open(*handler);
    if (rc != 0) {
        TraceHook(messages.openFailed, name);
        return rc;
    }
    slot = std::move(handler);
    return 0;
}

}  // namespace

int32_t KrOpenUsbPort()
{
    static const char* const kName = "KrOpenUsbPort";
    static const LinkMessages kMessages{
        "<ERROR> %s :USB port already opened\n",
        "<ERROR> %s :Error allocating memory for USB communication handler\n",
        "<ERROR> %s :Error opening USB port\n"};
    const int32_t rc =
        open_link(LinkKind::Usb, kName, kMessages, [](CCommHandler& h) { return h.OpenPort(); });
    if (rc == 0) {
        TraceHook("<INFO> %s :USB port opened successfully\n", kName);
    }
    return rc;
}

int32_t KrCloseUsbPort()
{
    static const char* const kName = "KrCloseUsbPort";
    const int32_t rc = transport::CloseSlot(LinkKind::Usb, kName);
    if (rc == 0) {
        TraceHook("<INFO> %s : USB port closed successfully\n", kName);
    }
    return rc;
}

int32_t KrOpenBTHSocket(const wchar_t* address, void* context)
{
    static const LinkMessages kMessages{
        "<ERROR> %s :BTH socket already opened\n",
        "<ERROR> %s :Error allocating memory for bth communication handler\n",
        "<ERROR> %s :Error opening bth socket\n"};
    return open_link(LinkKind::Bluetooth, "KrOpenBTHSocket", kMessages,
                     [&](CCommHandler& h) { return h.OpenPort(address, context); });
}

int32_t KrCloseBTHSocket()
{
    return transport::CloseSlot(LinkKind::Bluetooth, "KrCloseBTHSocket");
}
