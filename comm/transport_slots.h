#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/trace.h"
#include "comm/CCommHandler.h"
#include "comm/transport.h"
#include "lirex/lirex.h"

// A module's control links: one slot per link kind. Slots hold shared
// ownership so that a transaction waiting on a link keeps it alive while
// another thread closes it; the close wakes the waiter. Slots are read and
// written under the set's slot lock.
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

// Everything one module's transactions share: its links, the lock that
// lets one transaction at a time own them from send to reply (the reply
// queue, the handler's send buffer and the sequence counter are shared, and
// replies are matched only by sequence number), and the sequence counter.
// Nothing here is shared with another module's set.
class LinkSet {
public:
    // usbSerial: the serial number the USB link of this set opens; empty
    // follows the process-wide choice (Lirex_SetUsbSerialNumber).
    explicit LinkSet(std::string usbSerial = {}) : m_UsbSerial(std::move(usbSerial)) {}
    LinkSet(const LinkSet&) = delete;
    LinkSet& operator=(const LinkSet&) = delete;

    std::shared_ptr<Link>& Slot(LinkKind kind) { return m_Slots[static_cast<int>(kind)]; }
    std::unique_lock<std::recursive_mutex> LockSlots() { return std::unique_lock(m_SlotMutex); }
    // The first open link in the order serial, USB, Bluetooth, or null.
    std::shared_ptr<Link> Active();

    std::mutex& TransactionMutex() { return m_TransactionMutex; }

    // The sequence number of the last command sent: 0 before the first,
    // then 1..63.
    uint8_t Sequence() const { return m_Sequence.load(); }
    uint8_t AdvanceSequence();
    void ResetSequence() { m_Sequence = 0; }

    const std::string& UsbSerial() const { return m_UsbSerial; }

private:
    std::recursive_mutex m_SlotMutex;
    std::shared_ptr<Link> m_Slots[kLinkKinds];
    std::mutex m_TransactionMutex;
    std::atomic<uint8_t> m_Sequence{0};
    const std::string m_UsbSerial;
};

// The default module's links: those the connection exports open.
LinkSet& DefaultLinks();

// The default module's slots.
std::shared_ptr<Link>& Slot(LinkKind kind);
std::unique_lock<std::recursive_mutex> LockSlots();

// Closes the link of a kind; -10 when none is open. The slot is emptied
// whatever the close returns.
int32_t CloseSlot(LinkSet& links, LinkKind kind, const char* name);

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
int32_t OpenInSlot(LinkSet& links, LinkKind kind, const char* name, const OpenMessages& messages, Open&& open)
{
    auto lock = links.LockSlots();
    auto& slot = links.Slot(kind);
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
