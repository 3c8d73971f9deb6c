#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/trace.h"
#include "comm/CCommHandler.h"
#include "comm/transport.h"
#include "lirex/lirex.h"

// The transport layer keeps one link per kind. Slots hold shared ownership
// so that a transaction waiting on a link keeps it alive while another
// thread closes it; the close wakes the waiter. Slots are read and written
// under LockSlots(); the connection exports also hold the global lock
// around opens and closes.
namespace transport {

// One open link: its communication handler and what the drain before the
// next send has to know about it.
struct Link {
    CCommHandler handler;
    // Set when a transaction on this link ended without its reply: that
    // reply may still be on its way, so the next drain waits the full queue
    // wait whatever the drain setting.
    std::atomic<bool> replyMayFollow{false};
};

std::shared_ptr<Link>& Slot(LinkKind kind);

std::unique_lock<std::recursive_mutex> LockSlots();

// Closes the link of a kind; -10 when none is open. The slot is emptied
// whatever the close returns.
int32_t CloseSlot(LinkKind kind, const char* name);

// The messages of one link kind's open.
struct OpenMessages {
    const char* alreadyOpened;
    const char* allocationFailed;
    const char* openFailed;
};

// The open every link kind follows: refuse a filled slot (-9), create the
// link (-1 when that fails), open it with `open`, and fill the slot only
// once the link is open, so no sender ever picks a link whose open is
// still under way or has failed.
template <typename Open>
int32_t OpenInSlot(LinkKind kind, const char* name, const OpenMessages& messages, Open&& open)
{
    auto lock = LockSlots();
    auto& slot = Slot(kind);
    if (slot) {
        TraceHook(messages.alreadyOpened, name);
        return LIREX_RC_ALREADY_OPEN;
    }
    std::shared_ptr<Link> link;
    try {
        link = std::make_shared<Link>();
    } catch (...) {
        TraceHook(messages.allocationFailed, name);
        return LIREX_RC_FAILURE;
    }
    const int32_t rc = open(link->handler);
    if (rc != LIREX_RC_SUCCESS) {
        TraceHook(messages.openFailed, name);
        return rc;
    }
    slot = std::move(link);
    return LIREX_RC_SUCCESS;
}

}  // namespace transport
