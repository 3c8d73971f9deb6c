#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "comm/LrcpPacket.h"

// The transport functions: one communication handler per link kind of a
// module (a LinkSet, comm/transport_slots.h), the active-link choice, and
// one command payload sent as an LRCP packet. The forms without a LinkSet
// act on the default module's links, which the connection exports open.
// Results are LIREX_RC values.

namespace transport {
struct Link;
class LinkSet;

enum class LinkKind { Serial = 0, Usb = 1, Bluetooth = 2 };
inline constexpr int kLinkKinds = 3;

// The link messages use: the first open one in the order serial, USB,
// Bluetooth, or null. A transaction asks once and hands the result to its
// drain, its send and every reply wait, so it never sees two links.
std::shared_ptr<Link> KrGetActiveHandler();

// Notes that a transaction on `link` ended without its reply (time-out,
// cancel, a reply that failed its checks): the next drain on that link
// waits the full queue wait.
void ExpectLateReply(Link& link);
}  // namespace transport

// Whether the link of `kind` can carry no more commands: no handler holds
// it, or its handler saw the link end (unplugged, hung up). Such a link
// stays in its slot until it is closed.
bool KrLinkLost(transport::LinkKind kind);
bool KrLinkLost(transport::LinkSet& links, transport::LinkKind kind);

int32_t KrOpenSerialPortByName(const char* portName, int32_t baudRate);
int32_t KrCloseSerialPort();
int32_t KrOpenUsbPort();
int32_t KrCloseUsbPort();
int32_t KrOpenBTHSocket(const wchar_t* address, void* context);
int32_t KrCloseBTHSocket();
// The USB link of a module's own set: its bulk face, else its HID face,
// of the device with the set's serial number.
int32_t KrOpenUsbPort(transport::LinkSet& links);

// Fills payload bytes 0..2 (identifier pair, the next sequence number of
// `links`), drains stale replies from `link`, prints the payload and sends
// it over `link`; -10 when `link` is null (after the sequence has advanced
// and the payload was printed) or the library is closed.
int32_t KrSendMsg(transport::LinkSet& links, transport::Link* link, uint8_t commandId, uint8_t* payload,
                  uint16_t length, uint8_t destId);
// The same on the default module's links.
int32_t KrSendMsg(transport::Link* link, uint8_t commandId, uint8_t* payload, uint16_t length,
                  uint8_t destId);
// Takes one reply from `link` into `packet` (caller buffer, capacity in
// payloadLen), up to `attempts` bounded queue waits; -10 when `link` is
// null or closes.
int32_t KrRemoveMsg(transport::Link* link, LrcpPacket* packet, int32_t attempts);

// How long a drain waits on an empty reply queue, process-wide: 0 takes
// only what is queued; never longer than one queue wait.
inline constexpr uint32_t kMaxReplyDrainMs = 1000;
inline constexpr uint32_t kDefaultReplyDrainMs = 1000;
void KrSetReplyDrain(uint32_t milliseconds);  // caller checks the range
uint32_t KrGetReplyDrain();

// Closes every handler still open of the default module (library unload,
// and tests), or of one module's set.
void KrCloseAllHandlers();
void KrCloseAllHandlers(transport::LinkSet& links);
