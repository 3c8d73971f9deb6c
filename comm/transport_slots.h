#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "base/trace.h"
#include "comm/CCommHandler.h"

// The transport layer keeps one communication handler per link kind.
// Slots hold shared ownership so that a transaction waiting on a handler
// keeps it alive while another thread closes the link; the close wakes the
// waiter. Slots are read and written under LockSlots(); the connection
// exports also hold the global lock around opens and closes.
namespace transport {

enum class LinkKind { Serial = 0, Usb = 1, Bluetooth = 2, Udp = 3 };

std::shared_ptr<CCommHandler>& Slot(LinkKind kind);

std::unique_lock<std::recursive_mutex> LockSlots();

// Closes the handler of a kind; -10 when none is open. The slot is emptied
// whatever the close returns.
int32_t CloseSlot(LinkKind kind, const char* name);

// The messages of one link kind's open; openFailed may be null when the
// opener traces its own failure.
struct OpenMessages {
    const char* alreadyOpened;
    const char* allocationFailed;
    const char* openFailed;
};

// The open every link kind follows: refuse a filled slot (-9), create the
// handler (-1 when that fails), open its link with `open`, and fill the
// slot only once the link is open, so no sender ever picks a handler whose
// open is still under way or has failed.
template <typename Open>
int32_t OpenInSlot(LinkKind kind, const char* name, const OpenMessages& messages, Open&& open)
{
    auto lock = LockSlots();
    auto& slot = Slot(kind);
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
        if (messages.openFailed != nullptr) {
            TraceHook(messages.openFailed, name);
        }
        return rc;
    }
    slot = std::move(handler);
    return 0;
}

// The handler messages use: the first filled slot in the order serial,
// USB, Bluetooth, UDP, or null.
std::shared_ptr<CCommHandler> KrGetActiveHandler();

}  // namespace transport
