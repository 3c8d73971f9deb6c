#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

class CCommHandler;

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

// The handler messages use: the first filled slot in the order serial,
// USB, Bluetooth, UDP, or null.
std::shared_ptr<CCommHandler> KrGetActiveHandler();

}  // namespace transport
