#include "comm/CCommHandler.h"

#include <cstring>
#include <new>

#include "base/trace.h"
#include "platform/time_limits.h"
#include "ports/CSPort.h"
#include "ports/CUdpPort.h"

namespace {

constexpr char kSerialParity = 'n';
constexpr int32_t kSerialDataBits = 8;
constexpr float kSerialStopBits = 1.0f;

}  // namespace

CCommHandler::CCommHandler()
    : m_SendBuf(lrcp::kMaxPacketBytes), m_RecvBuf(lrcp::kMaxPacketBytes)
{
}

// ClosePort joins the reader before any member goes away. The closing flag is set again here
// because ClosePort returns early without a port, and a waiter on a handler that was never opened
// must be woken too.
CCommHandler::~CCommHandler()
{
    m_bPortOpen = false;
    if (m_pPort) {
        ClosePort();
    }
    {
        std::lock_guard lock(m_QueueMutex);
        m_bClosing = true;
    }
    m_QueueCond.notify_all();
    EmptyQueues();
    m_ReadThread.CloseThread();
}

int32_t CCommHandler::OpenPort(const char* portName, int32_t baudRate)
{
    if (portName == nullptr) {
        TraceHook("<ERROR>%s: Invalid Arguments.\n", "CCommHandler::OpenPort");
        return LIREX_RC_INVALID_ARG;
    }
    // An early refusal that avoids opening a second device. The lock is released again on return,
    // so OpenWithPort repeats the test when it stores the port.
    if (HasPort()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    std::unique_ptr<CSPort> port(new (std::nothrow) CSPort());
    if (!port) {
        return LIREX_RC_FAILURE;
    }
    const int32_t rc =
        port->OpenPort(portName, baudRate, kSerialParity, kSerialDataBits, kSerialStopBits);
    if (rc != 0) {
        TraceHook("<ERROR> %s :Error during OSAL open serial port\n", "CCommHandler::OpenPort");
        return rc;
    }
    return OpenWithPort(std::move(port));
}

int32_t CCommHandler::OpenPort(const char* address)
{
    if (address == nullptr) {
        TraceHook("<ERROR>%s: Invalid Arguments.\n", "CCommHandler::OpenPort");
        return LIREX_RC_INVALID_ARG;
    }
    if (HasPort()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    std::unique_ptr<CUdpPort> port(new (std::nothrow) CUdpPort());
    if (!port) {
        TraceHook("<ERROR> %s :Error memory allocation failure- open UDP socket \n",
                  "CCommHandler::OpenPort");
        return LIREX_RC_FAILURE;
    }
    const int32_t rc = port->OpenPort(address);
    if (rc != 0) {
        TraceHook("<ERROR> %s :Error during open UDP socket \n", "CCommHandler::OpenPort");
        return rc;
    }
    return OpenWithPort(std::move(port));
}

bool CCommHandler::HasPort()
{
    std::lock_guard lock(m_PortMutex);
    return m_pPort != nullptr;
}

// Takes ownership in every case: a port refused because another is held is destroyed with the
// parameter.
int32_t CCommHandler::OpenWithPort(std::unique_ptr<CPort> port)
{
    if (!port) {
        return LIREX_RC_INVALID_ARG;
    }
    {
        std::lock_guard lock(m_PortMutex);
        if (m_pPort) {
            return LIREX_RC_ALREADY_OPEN;
        }
        m_pPort = std::move(port);
    }
    // The parser is reset before the thread starts, because from then on the reader uses it
    // without a lock. This also discards a partial packet from the previous link.
    m_MsgHandler.ResetParser();
    {
        std::lock_guard lock(m_QueueMutex);
        m_bClosing = false;
        m_bLinkLost = false;
    }
    // Must be set before the thread starts: ReadLoop tests it first and would end at once if it
    // were still false.
    m_bPortOpen = true;
    const int32_t rc = m_ReadThread.StartThread(&CCommHandler::ReadThreadRoutine, this);
    if (rc != 0) {
        TraceHook("<ERROR> %s: Read Thread Creation failed\n", "CCommHandler::OpenPort");
        ClosePort();
    }
    return rc;
}

bool CCommHandler::ReadThreadRoutine(void* handler)
{
    static_cast<CCommHandler*>(handler)->ReadLoop();
    // The loop only ends when the link is gone or the thread is stopping.
    return false;
}

void CCommHandler::ReadLoop()
{
    // The port stays in place while this thread runs: it is only replaced
    // or deleted after the thread has been joined.
    CPort* port = m_pPort.get();
    uint8_t* const buf = m_RecvBuf.data();
    while (port != nullptr && m_bPortOpen.load() && m_ReadThread.IsRunning()) {
        int32_t got = 0;
        const uint32_t size = lrcp::kMaxPacketBytes;
        const int32_t rc = port->ReadPort(buf, &got, &size);
        if (rc == LIREX_RC_NOT_CONNECTED) {
            // The link is gone (unplugged, hung up): no reply can come any
            // more, so a transaction waiting for one ends now, not after
            // its last attempt.
            {
                std::lock_guard lock(m_QueueMutex);
                m_bPortOpen = false;
                m_bLinkLost = true;
            }
            m_QueueCond.notify_all();
            break;
        }
        if (rc != 0) {
            // The port dropped whatever it had read of this stretch, so a
            // packet the codec is assembling can never be completed: its
            // declared length would swallow the packets that follow.
            DropPacketInProgress(rc);
            continue;
        }
        const uint32_t filled = got < 0 ? 0u : std::min(static_cast<uint32_t>(got), size);
        // One read may complete several packets: feed the codec the rest of
        // the read after each one, so none is lost. A packet may also come
        // from bytes the codec set aside to search again, with none of this
        // read used; the codec says when it has nothing more.
        for (uint32_t offset = 0; offset <= filled;) {
            LrcpPacket packet{};
            uint32_t used = 0;
            const int32_t parsed = m_MsgHandler.ParsePacket(buf + offset, filled - offset, &packet, &used);
            if (parsed != 0) {
                break;
            }
            QueuePacket(packet);
            offset += used;
        }
        std::memset(buf, 0, filled);
    }
}

void CCommHandler::DropPacketInProgress(int32_t readResult)
{
    // In this state no packet has been started, so failed reads on an idle link cause neither a
    // reset nor a trace line.
    if (m_MsgHandler.CurrentState() == CLrcpMsgHandler::SEEK_START) {
        return;
    }
    m_MsgHandler.ResetParser();
    TraceHook("<INFO> %s :Read failed (%d) inside a packet; the packet is dropped\n",
              "CCommHandler::ReadThreadRoutine", static_cast<int>(readResult));
}

// Takes over the packet's payload. Protocol ids 1 and 2 go to the replies, and the rest to the
// bounded queue.
void CCommHandler::QueuePacket(const LrcpPacket& packet)
{
    bool firstDrop = false;
    {
        std::lock_guard lock(m_QueueMutex);
        if (packet.protocolId == 1 || packet.protocolId == 2) {
            m_ReplyQueue.push_back(packet);
        } else {
            // With 64 packets held, the next one pushes out the oldest, so the size stays at 64.
            // fetch_add returns the count before the addition, which is zero for the first drop
            // only.
            if (m_ConnectionlessQueue.size() >= kConnectionlessCapacity) {
                delete[] m_ConnectionlessQueue.front().payload;
                m_ConnectionlessQueue.pop_front();
                firstDrop = m_ConnectionlessDrops.fetch_add(1) == 0;
            }
            m_ConnectionlessQueue.push_back(packet);
        }
    }
    if (firstDrop) {
        // Once per handler: a module that floods the link would otherwise
        // flood the trace as well.
        TraceHook("<ERROR> %s :Connectionless queue full (%d packets); dropping the oldest\n",
                  "CCommHandler::ReadThreadRoutine", static_cast<int>(kConnectionlessCapacity));
    }
    // Every consumer waits for its own queue, so wake them all.
    m_QueueCond.notify_all();
}

int32_t CCommHandler::SendMsg(LrcpPacket* packet)
{
    std::lock_guard lock(m_PortMutex);
    uint32_t length = 0;
    const int32_t encoded = CLrcpMsgHandler::EncodePacket(packet, m_SendBuf.data(), &length);
    if (encoded != 0) {
        return encoded;
    }
    if (!m_pPort) {
        TraceHook("<ERROR> %s :Port not opened \n", "CCommHandler::SendMsg");
        std::memset(m_SendBuf.data(), 0, length);
        return LIREX_RC_FAILURE;
    }
    const int32_t rc = m_pPort->WritePort(m_SendBuf.data(), length);
    if (rc == LIREX_RC_NOT_CONNECTED) {
        m_bPortOpen = false;
        TraceHook("<ERROR> %s :Error writing data to port\n", "CCommHandler::SendMsg");
    }
    std::memset(m_SendBuf.data(), 0, length);
    return rc;
}

CCommHandler::Queue* CCommHandler::QueueOf(int32_t kind)
{
    switch (kind) {
    case kReplyQueue:
        return &m_ReplyQueue;
    case kConnectionlessQueue:
        return &m_ConnectionlessQueue;
    default:
        return nullptr;
    }
}

// The payload pointer must not be null, even if the caller expects an empty packet.
int32_t CCommHandler::RemoveMsg(int32_t kind, LrcpPacket* packet)
{
    Queue* queue = QueueOf(kind);
    if (queue == nullptr || packet == nullptr || packet->payload == nullptr) {
        TraceHook("<ERROR> %s :Invalid argument\n", "CCommHandler::RemoveMsg");
        return LIREX_RC_INVALID_ARG;
    }
    return RemoveMsgFromQueue(*queue, packet);
}

int32_t CCommHandler::RemoveMsgFromQueue(Queue& queue, LrcpPacket* packet)
{
    std::unique_lock lock(m_QueueMutex);
    const auto limit = lirex::limits::ms(lirex::limits::time_limits().queue_wait_ms);
    // Both queues share the condition variable, so a wake-up may be meant for the other one; the
    // predicate then goes back to waiting for the rest of the limit.
    m_QueueCond.wait_for(lock, limit, [&] { return m_bClosing || m_bLinkLost || !queue.empty(); });
    // Closing wins over packets still queued, whereas after a lost link the queued packets are
    // handed out first and the error follows once the queue is empty.
    if (m_bClosing) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (queue.empty()) {
        return m_bLinkLost ? LIREX_RC_NOT_CONNECTED : LIREX_RC_TIMEOUT;
    }
    LrcpPacket& head = queue.front();
    if (packet->payload == nullptr || packet->payloadLen < head.payloadLen) {
        TraceHook("<ERROR> %s :Allocated LRCP packet Payload length (%d) < actual payload in queue "
                  "(%d)!\n",
                  "CCommHandler::RemoveMsgFromQueue", static_cast<int>(packet->payloadLen),
                  static_cast<int>(head.payloadLen));
        return LIREX_RC_INVALID_ARG;
    }
    // The fields are copied one by one, since assigning the whole struct would replace the
    // caller's buffer pointer. payloadLen changes from capacity to actual length: with a 256-byte
    // buffer and a 12-byte packet it ends as 12, so it must be set back to 256 before the packet
    // is reused.
    uint8_t* const callerBuf = packet->payload;
    packet->sourceId = head.sourceId;
    packet->destId = head.destId;
    packet->priority = head.priority;
    packet->protocolId = head.protocolId;
    packet->payloadLen = head.payloadLen;
    if (head.payloadLen != 0) {
        std::memcpy(callerBuf, head.payload, head.payloadLen);
    }
    delete[] head.payload;
    queue.pop_front();
    return LIREX_RC_SUCCESS;
}

// Useful for a head packet that RemoveMsg left queued because the caller's buffer was too small.
// An empty queue gives the timeout code although nothing was waited for.
int32_t CCommHandler::DiscardOldestMsg(int32_t kind)
{
    std::lock_guard lock(m_QueueMutex);
    Queue* queue = QueueOf(kind);
    if (queue == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    if (queue->empty()) {
        return LIREX_RC_TIMEOUT;
    }
    delete[] queue->front().payload;
    queue->pop_front();
    return LIREX_RC_SUCCESS;
}

int32_t CCommHandler::DiscardOldestMsg(int32_t kind, std::chrono::milliseconds wait)
{
    Queue* queue = QueueOf(kind);
    if (queue == nullptr) {
        return LIREX_RC_INVALID_ARG;
    }
    std::unique_lock lock(m_QueueMutex);
    // A zero wait only looks: a condition wait with a deadline already
    // passed still costs a system call. A link the reader saw end brings
    // no late reply, so waiting on it would only delay the next send's -10.
    if (wait.count() > 0) {
        m_QueueCond.wait_for(lock, wait, [&] { return m_bClosing || m_bLinkLost || !queue->empty(); });
    }
    if (m_bClosing) {
        return LIREX_RC_NOT_CONNECTED;
    }
    if (queue->empty()) {
        return m_bLinkLost ? LIREX_RC_NOT_CONNECTED : LIREX_RC_TIMEOUT;
    }
    delete[] queue->front().payload;
    queue->pop_front();
    return LIREX_RC_SUCCESS;
}

// Clearing a deque does not free what its packets point to, so the payloads are deleted first.
void CCommHandler::EmptyQueues()
{
    std::lock_guard lock(m_QueueMutex);
    for (Queue* queue : {&m_ReplyQueue, &m_ConnectionlessQueue}) {
        for (LrcpPacket& packet : *queue) {
            delete[] packet.payload;
        }
        queue->clear();
    }
}

// The port lock is held throughout, so a send either finishes first or finds no port. m_bClosing
// stays true until the next OpenWithPort, and RemoveMsg fails at once until then.
int32_t CCommHandler::ClosePort()
{
    std::lock_guard portLock(m_PortMutex);
    if (!m_pPort) {
        return kNoPortOpen;
    }
    // Waiters must not hold on to a handler that is going away.
    {
        std::lock_guard lock(m_QueueMutex);
        m_bClosing = true;
    }
    m_QueueCond.notify_all();

    CPort* port = m_pPort.get();
    // The reader may be blocked inside ReadPort, and the join could not finish before that read
    // ends. CloseThread also gets the cancel call, so it can be repeated for a read that began
    // after this one.
    port->CancelRead();
    m_ReadThread.CloseThread([port] { port->CancelRead(); });

    const int32_t rc = port->ClosePort();
    if (rc != 0) {
        TraceHook("<ERROR> %s: Error closing port.\n", "CCommHandler::ClosePort");
    }
    // Emptied only after the join, as the reader could otherwise still add packets. The port is
    // released even if closing it reported an error.
    EmptyQueues();
    m_pPort.reset();
    m_bPortOpen = false;
    return rc;
}
