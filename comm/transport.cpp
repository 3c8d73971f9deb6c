// Transport functions: the handler slots, the serial and UDP opens and
// closes, the active-handler choice, sending one command payload and
// taking replies from the reply queue.

#include "comm/transport.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "base/library_context.h"
#include "base/log.h"
#include "base/sync_object.h"
#include "base/trace.h"
#include "comm/CCommHandler.h"
#include "comm/transport_slots.h"
#include "platform/time_limits.h"

namespace transport {
namespace {

// Guards the four slots. The connection exports also hold the global lock
// around opens and closes; this mutex keeps a reader of the slots (a
// command on another thread) from racing a writer.
std::recursive_mutex& SlotMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::shared_ptr<CCommHandler> g_slots[4];

}  // namespace

std::shared_ptr<CCommHandler>& Slot(LinkKind kind)
{
    return g_slots[static_cast<int>(kind)];
}

std::unique_lock<std::recursive_mutex> LockSlots()
{
    return std::unique_lock<std::recursive_mutex>(SlotMutex());
}

std::shared_ptr<CCommHandler> KrGetActiveHandler()
{
    auto lock = LockSlots();
    for (const auto& slot : g_slots) {
        if (slot) {
            return slot;
        }
    }
    return nullptr;
}

// Closes the handler of `kind`: the slot is emptied whatever the close
// returned. Waiters on the handler are woken by its close and keep it
// alive until they have returned.
int32_t CloseSlot(LinkKind kind, const char* name)
{
    std::shared_ptr<CCommHandler> handler;
    {
        auto lock = LockSlots();
        handler = std::move(Slot(kind));
    }
    if (!handler) {
        TraceHook("<ERROR> %s :No port opened for communication\n", name);
        return -10;
    }
    return handler->ClosePort();
}

}  // namespace transport

using transport::LinkKind;

namespace {

// A transaction thread may still hold a handler when the library unloads;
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
// command is not taken for the answer to this one. A reply too large for
// the scratch buffer is discarded as well instead of stopping the drain.
void KrDrainReplyQueue()
{
    uint8_t scratch[4096];
    const int attempts = lirex::limits::time_limits().drain_attempts.load();
    for (int i = 0; i < attempts; ++i) {
        LrcpPacket packet;
        packet.payload = scratch;
        packet.payloadLen = sizeof scratch;
        const int32_t rc = KrRemoveMsg(&packet, 1);
        if (rc == -6) {
            if (auto handler = transport::KrGetActiveHandler(); handler && handler->DiscardOldestMsg(0) == 0) {
                continue;
            }
            break;
        }
        if (rc != 0) {
            break;
        }
    }
}

constexpr transport::OpenMessages kSerialMessages{
    "<ERROR> %s :Serial port already opened\n",
    "<ERROR> %s :Error allocating memory for serial communication handler\n",
    "<ERROR> %s :Error opening serial port\n"};

int32_t OpenSerial(const char* name, const char* portName, int32_t baudRate)
{
    return transport::OpenInSlot(LinkKind::Serial, name, kSerialMessages,
                                 [&](CCommHandler& handler) { return handler.OpenPort(portName, baudRate); });
}

}  // namespace

int32_t KrOpenSerialPortByName(const char* portName, int32_t baudRate)
{
    return OpenSerial("KrOpenSerialPortByName", portName, baudRate);
}

int32_t KrOpenSerialPort(int32_t comNumber, int32_t baudRate)
{
    if (comNumber < 1) {
        return -6;
    }
    // COM n is the n-th built-in serial line.
    const std::string name = "/dev/ttyS" + std::to_string(comNumber - 1);
    return OpenSerial("KrOpenSerialPort", name.c_str(), baudRate);
}

int32_t KrCloseSerialPort()
{
    return transport::CloseSlot(LinkKind::Serial, "KrCloseSerialPort");
}

int32_t KrOpenUDPPort(const char* address)
{
    static const char* const kName = "KrOpenUDPPort";
    if (address == nullptr) {
        TraceHook("<ERROR> %s :Invalid IP address\n", kName);
        return -6;
    }
    // The failure message names the address as well, so the opener traces it.
    const transport::OpenMessages messages{
        "<ERROR> %s :UDP socket already opened\n",
        "<ERROR> %s :Error allocating memory for UDP communication handler\n", nullptr};
    return transport::OpenInSlot(LinkKind::Udp, kName, messages, [&](CCommHandler& handler) {
        const int32_t rc = handler.OpenPort(address);
        if (rc != 0) {
            TraceHook("<ERROR> %s :Error opening UDP socket to %s\n", kName, address);
        }
        return rc;
    });
}

int32_t KrCloseUdpPort()
{
    std::shared_ptr<CCommHandler> handler;
    {
        auto lock = transport::LockSlots();
        handler = std::move(transport::Slot(LinkKind::Udp));
    }
    if (!handler) {
        TraceHook("<ERROR> %s :No UDP port opened for communication\n", "KrCloseUdpPort");
        return -10;
    }
    return handler->ClosePort();
}

int32_t KrSendMsg(uint8_t commandId, uint8_t* payload, uint16_t length, uint8_t destId)
{
    static const char* const kName = "KrSendMsg";
    if (destId != 0 && destId != 3) {
        return -6;
    }
    if (payload == nullptr || length < 3) {
        return -6;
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
    {
        GlobalLock lock;
        CLibraryContext* context = LibraryContext();
        if (!lock.owns() || context == nullptr) {
            TraceHook("<ERROR> %s :No port opened for communication\n", kName);
            return -10;
        }
        uint8_t next = static_cast<uint8_t>(context->sequence + 1);
        if (next > 63) {
            next = 1;
        }
        context->sequence = next;
        payload[2] = next & 0x3F;
    }

    KrDrainReplyQueue();
    PrintPayload(destId, payload, length);

    std::shared_ptr<CCommHandler> handler = transport::KrGetActiveHandler();
    if (!handler) {
        TraceHook("<ERROR> %s :No port opened for communication\n", kName);
        return -10;
    }
    return handler->SendMsg(&packet);
}

int32_t KrRemoveMsg(LrcpPacket* packet, int32_t attempts)
{
    std::shared_ptr<CCommHandler> handler = transport::KrGetActiveHandler();
    if (!handler) {
        TraceHook("<ERROR> %s :No port opened for communication\n", "KrRemoveMsg");
        return -10;
    }
    if (attempts <= 0) {
        return -1;
    }
    int32_t rc = -1;
    for (int32_t i = 0; i < attempts; ++i) {
        rc = handler->RemoveMsg(0, packet);
        // A closed handler answers -10 at once: the link is gone.
        if (rc == 0 || rc == -10) {
            return rc;
        }
    }
    return rc;
}

void KrCloseAllHandlers()
{
    std::shared_ptr<CCommHandler> handlers[4];
    {
        auto lock = transport::LockSlots();
        for (int i = 0; i < 4; ++i) {
            handlers[i] = std::move(transport::Slot(static_cast<LinkKind>(i)));
        }
    }
    for (auto& handler : handlers) {
        if (handler) {
            handler->ClosePort();
        }
    }
}
