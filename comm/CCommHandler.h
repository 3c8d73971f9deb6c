#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/zeroed_pages.h"
#include "comm/CLrcpMsgHandler.h"
#include "comm/CThreadObject.h"
#include "comm/LrcpPacket.h"
#include "ports/CPort.h"

// One open link to the module: its port, its codec, a reader thread that
// turns the port's bytes into packets, and two queues of incoming packets
// (replies: protocol ids 1 and 2; connectionless: protocol id 0). The
// connectionless queue has no reader in the library, so it keeps only the
// newest kConnectionlessCapacity packets: a module that keeps sending them
// costs a bounded amount of memory, and each packet dropped is counted.
//
// Threading: the reader thread is the only producer of both queues. Any
// thread may call SendMsg (senders are serialised inside), RemoveMsg and
// DiscardOldestMsg. ClosePort and destruction may run while other threads
// wait in RemoveMsg: they wake those waiters at once, which return -10.
// The object holds two buffers of the largest packet each and is always
// heap-allocated.
//
// Results are LIREX_RC values (see ports/CPort.h).
class CCommHandler {
public:
    enum QueueKind : int32_t { kReplyQueue = 0, kConnectionlessQueue = 1 };
    static constexpr size_t kConnectionlessCapacity = 64;
    // ClosePort's result without a port; it stays inside the transport.
    static constexpr int32_t kNoPortOpen = -5;

    CCommHandler();
    ~CCommHandler();
    CCommHandler(const CCommHandler&) = delete;
    CCommHandler& operator=(const CCommHandler&) = delete;

    // Serial link: parity 'n', 8 data bits, 1.0 stop bits.
    int32_t OpenPort(const char* portName, int32_t baudRate);
    // UDP link to the module's service at `address`.
    int32_t OpenPort(const char* address);
    // USB link (libusb bulk, then HID); defined with the link ports.
    int32_t OpenPort();
    // The same for one module: only the device with this serial number
    // (empty: the process-wide choice, as OpenPort()).
    int32_t OpenUsbPort(const std::string& moduleSerial);
    // Bluetooth link; defined with the link ports.
    int32_t OpenPort(const wchar_t* address, void* context);

    // Adopts a port that is already open and starts the reader: the common
    // tail of every OpenPort form. Returns the thread start's result; on
    // failure the port is closed. -6 for a null port, -9 when a port is
    // already held.
    int32_t OpenWithPort(std::unique_ptr<CPort> port);

    // Encodes and writes one packet. -6 invalid packet, -1 no port, else
    // the port's write result (-10 marks the link as down).
    int32_t SendMsg(LrcpPacket* packet);

    // Takes the oldest packet of a queue (kind 0 replies, 1 connectionless)
    // into `packet`, whose payload is the caller's buffer and payloadLen its
    // capacity; waits up to the queue-wait limit. 0, -4 nothing arrived,
    // -6 bad argument or buffer too small (the packet stays queued), -10
    // the handler is closing or closed.
    int32_t RemoveMsg(int32_t kind, LrcpPacket* packet);

    // Drops the head packet of a queue without waiting: 0 dropped, -4
    // empty, -6 bad kind.
    int32_t DiscardOldestMsg(int32_t kind);
    // The same, waiting up to `wait` for a packet when the queue is empty;
    // -10 at once when the handler is closing or closed or the link is lost.
    int32_t DiscardOldestMsg(int32_t kind, std::chrono::milliseconds wait);

    // Stops the reader, closes and deletes the port, empties both queues.
    // -5 when no port is open, else the port's close result.
    int32_t ClosePort();

    bool IsPortOpen() const { return m_bPortOpen.load(); }

    // Connectionless packets dropped (oldest first) because the queue was
    // full, over the handler's life.
    uint64_t ConnectionlessDrops() const { return m_ConnectionlessDrops.load(); }

private:
    using Queue = std::deque<LrcpPacket>;

    int32_t RemoveMsgFromQueue(Queue& queue, LrcpPacket* packet);
    static bool ReadThreadRoutine(void* handler);
    void ReadLoop();
    void QueuePacket(const LrcpPacket& packet);
    void DropPacketInProgress(int32_t readResult);
    Queue* QueueOf(int32_t kind);
    bool HasPort();
    void EmptyQueues();

    // Guards m_pPort against a concurrent close and m_SendBuf against a
    // second sender. The reader thread never takes it: it only runs while
    // the port exists.
    std::mutex m_PortMutex;
    std::unique_ptr<CPort> m_pPort;
    CLrcpMsgHandler m_MsgHandler;

    std::mutex m_QueueMutex;
    std::condition_variable m_QueueCond;
    CThreadObject m_ReadThread;
    Queue m_ReplyQueue;           // guarded by m_QueueMutex
    Queue m_ConnectionlessQueue;  // guarded by m_QueueMutex
    bool m_bClosing = false;      // guarded by m_QueueMutex
    bool m_bLinkLost = false;     // the reader saw the link end; guarded by m_QueueMutex
    std::atomic<uint64_t> m_ConnectionlessDrops{0};

    std::atomic<bool> m_bPortOpen{false};
    // Room for the largest packet each way; a session of short commands
    // touches only their first pages.
    krel::ZeroedPages<uint8_t> m_SendBuf;
    krel::ZeroedPages<uint8_t> m_RecvBuf;
};
