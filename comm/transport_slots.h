#pragma once

#include <memory>

class CCommHandler;

// The transport layer keeps one communication handler per link kind.
// Slots hold shared ownership so that a transaction waiting on a handler
// keeps it alive while another thread closes the link; the close wakes the
// waiter. Slots are read and written under the global lock.
namespace transport {

enum class LinkKind { Serial = 0, Usb = 1, Bluetooth = 2, Udp = 3 };

std::shared_ptr<CCommHandler>& Slot(LinkKind kind);

// The handler messages use: the first filled slot in the order serial,
// USB, Bluetooth, UDP, or null.
std::shared_ptr<CCommHandler> KrGetActiveHandler();

}  // namespace transport
