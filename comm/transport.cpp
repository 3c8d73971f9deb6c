// Transport functions: the link slots, the serial open and close, the
// active-link choice, the reply drain, sending one command payload and
// taking replies from the reply queue.

#include "comm/transport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "base/library_context.h"
#include "base/log.h"
#include "base/trace.h"
#include "comm/CCommHandler.h"
#include "comm/transport_slots.h"
#include "lirex/lirex.h"
#include "platform/time_limits.h"

namespace transport {
namespace {

std::atomic<uint32_t> g_replyDrainMs{kDefaultReplyDrainMs};

}  // namespace

std::shared_ptr<Link> LinkSet::Active()
{
    auto lock = LockSlots();
    for (const auto& slot : m_Slots) {
        if (slot) {
            return slot;
        }
    }
    return nullptr;
}

uint8_t LinkSet::AdvanceSequence()
{
    // Only the transaction that holds the set's transaction lock sends, so
    // a plain read and write cannot race another sender.
    uint8_t next = static_cast<uint8_t>(m_Sequence.load() + 1);
    if (next > 63) {
        next = 1;
    }
    m_Sequence = next;
    return next;
}

LinkSet& DefaultLinks()
{
    // Never destroyed: reader threads may still end while the process's
    // statics go away; the unload closer below closes its links first.
    static auto* const links = new LinkSet();
    return *links;
}

std::shared_ptr<Link>& Slot(LinkKind kind)
{
    return DefaultLinks().Slot(kind);
}

std::unique_lock<std::recursive_mutex> LockSlots()
{
    return DefaultLinks().LockSlots();
}

std::shared_ptr<Link> KrGetActiveHandler()
{
    return DefaultLinks().Active();
}

void ExpectLateReply(Link& link)
{
    link.replyMayFollow = true;
}

// Closes the link of `kind`: the slot is emptied whatever the close
// returned. Waiters on the link are woken by its close and keep it alive
// until they have returned.
int32_t CloseSlot(LinkSet& links, LinkKind kind, const char* name)
{
    std::shared_ptr<Link> link;
    {
        auto lock = links.LockSlots();
        link = std::move(links.Slot(kind));
    }
    if (!link) {
        TraceHook("<ERROR> %s :No port opened for communication\n", name);
        return LIREX_RC_NOT_CONNECTED;
    }
    return link->handler.ClosePort();
}

}  // namespace transport

using transport::LinkKind;

namespace {

// A transaction thread may still hold a link when the library unloads;
// closing every slot here stops every reader thread before the process's
// statics go away.
struct UnloadCloser {
    ~UnloadCloser() { KrCloseAllHandlers(); }
} g_unloadCloser;

void PrintPayload(uint8_t destId, const uint8_t* payload, uint16_t length)
{
    if (!krel::log::enabled(krel::log::Level::Payload)) {
        return;
    }
    std::string text = "dest id: " + std::to_string(destId) + "\npayload:\n";
    char byte[4];
    for (uint16_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, "%02x ", payload[i]);
        text += byte;
    }
    text += '\n';
    krel::log::write(krel::log::Level::Payload, text);
}

// Drops stale replies before a send, so a late answer to an earlier
// command is not taken for the answer to this one: up to the drain-attempt
// limit, each waiting the drain time on an empty queue, ending at the first
// wait that finds nothing. Packets are dropped whole, so a reply too large
// for any reply buffer cannot stop the drain. After a transaction on this
// link lost its reply the wait is the full queue wait, whatever the
// setting: that reply may still be on its way.
void KrDrainReplyQueue(transport::Link& link)
{
    const auto fullWait = lirex::limits::ms(lirex::limits::time_limits().queue_wait_ms);
    const auto setting = std::chrono::milliseconds(transport::g_replyDrainMs.load());
    const auto wait = link.replyMayFollow.exchange(false) ? fullWait : std::min(fullWait, setting);
    const int attempts = lirex::limits::time_limits().drain_attempts.load();
    for (int i = 0; i < attempts; ++i) {
        if (link.handler.DiscardOldestMsg(CCommHandler::kReplyQueue, wait) != LIREX_RC_SUCCESS) {
            break;
        }
    }
}

constexpr transport::OpenMessages kSerialMessages{
    "<ERROR> %s :Serial port already opened\n",
    "<ERROR> %s :Error allocating memory for serial communication handler\n",
    "<ERROR> %s :Error opening serial port\n"};

}  // namespace

int32_t KrOpenSerialPortByName(const char* portName, int32_t baudRate)
{
    return transport::OpenInSlot(transport::DefaultLinks(), LinkKind::Serial, "KrOpenSerialPortByName", kSerialMessages,
                                 [&](CCommHandler& handler) { return handler.OpenPort(portName, baudRate); });
}

int32_t KrCloseSerialPort()
{
    return transport::CloseSlot(transport::DefaultLinks(), LinkKind::Serial, "KrCloseSerialPort");
}

bool KrLinkLost(transport::LinkSet& links, LinkKind kind)
{
    auto lock = links.LockSlots();
    const auto& link = links.Slot(kind);
    return !link || !link->handler.IsPortOpen();
}

bool KrLinkLost(LinkKind kind)
{
    return KrLinkLost(transport::DefaultLinks(), kind);
}

void KrSetReplyDrain(uint32_t milliseconds)
{
    transport::g_replyDrainMs = std::min(milliseconds, kMaxReplyDrainMs);
}

uint32_t KrGetReplyDrain()
{
    return transport::g_replyDrainMs.load();
}

int32_t KrSendMsg(transport::Link* link, uint8_t commandId, uint8_t* payload, uint16_t length,
                  uint8_t destId)
{
    return KrSendMsg(transport::DefaultLinks(), link, commandId, payload, length, destId);
}

int32_t KrSendMsg(transport::LinkSet& links, transport::Link* link, uint8_t commandId, uint8_t* payload,
                  uint16_t length, uint8_t destId)
{
    static const char* const kName = "KrSendMsg";
    if (destId != 0 && destId != 3) {
        return LIREX_RC_INVALID_ARG;
    }
    if (payload == nullptr || length < 3) {
        return LIREX_RC_INVALID_ARG;
    }
    LrcpPacket packet;
    packet.sourceId = lrcp::kHostId;
    packet.destId = destId;
    packet.priority = 0;
    packet.protocolId = 1;
    packet.payloadLen = length;
    packet.payload = payload;

    const uint8_t id = (destId == 3 && (commandId == 0 || commandId == 1)) ? 0x09 : 0x29;
    payload[0] = id;
    payload[1] = id;
    if (LibraryContext() == nullptr) {
        TraceHook("<ERROR> %s :No port opened for communication\n", kName);
        return LIREX_RC_NOT_CONNECTED;
    }
    payload[2] = links.AdvanceSequence() & 0x3F;

    if (link != nullptr) {
        KrDrainReplyQueue(*link);
    }
    PrintPayload(destId, payload, length);

    if (link == nullptr) {
        TraceHook("<ERROR> %s :No port opened for communication\n", kName);
        return LIREX_RC_NOT_CONNECTED;
    }
    return link->handler.SendMsg(&packet);
}

int32_t KrRemoveMsg(transport::Link* link, LrcpPacket* packet, int32_t attempts)
{
    if (link == nullptr) {
        TraceHook("<ERROR> %s :No port opened for communication\n", "KrRemoveMsg");
        return LIREX_RC_NOT_CONNECTED;
    }
    if (attempts <= 0) {
        return LIREX_RC_FAILURE;
    }
    int32_t rc = LIREX_RC_FAILURE;
    for (int32_t i = 0; i < attempts; ++i) {
        rc = link->handler.RemoveMsg(CCommHandler::kReplyQueue, packet);
        // A closed handler answers -10 at once: the link is gone. A packet
        // too large for the buffer stays queued, so waiting again would
        // only meet it again.
        if (rc == LIREX_RC_SUCCESS || rc == LIREX_RC_NOT_CONNECTED || rc == LIREX_RC_INVALID_ARG) {
            return rc;
        }
    }
    return rc;
}

void KrCloseAllHandlers()
{
    KrCloseAllHandlers(transport::DefaultLinks());
}

void KrCloseAllHandlers(transport::LinkSet& set)
{
    std::shared_ptr<transport::Link> links[transport::kLinkKinds];
    {
        auto lock = set.LockSlots();
        for (int i = 0; i < transport::kLinkKinds; ++i) {
            links[i] = std::move(set.Slot(static_cast<LinkKind>(i)));
        }
    }
    for (auto& link : links) {
        if (link) {
            link->handler.ClosePort();
        }
    }
}
