/*
 * Turns bytes from one host link into commands and sends back replies altered by the faults in
 * force. feed() runs the parser, which calls on_packet for each packet; that executes the command,
 * builds the reply burst and hands it to deliver. A burst without delay goes out on the feeding
 * thread, a delayed one waits in m_pending for the timer thread, and both end in send_now, where
 * m_sendMutex keeps bursts apart. stop() sets m_stopped, which deliver, the timer loop and the
 * sender check, then joins the timer and waits for a running send.
 */
#include "sim/control/module_session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "lirex/lirex_sim.h"
#include "sim/control/command_processor.h"
#include "sim/control/faults.h"
#include "sim/control/lrcp_device_codec.h"
#include "sim/control/virtual_module.h"

namespace lirex::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kModuleIdentifier = 0x29;
constexpr uint8_t kMcuIdentifier = 0x09;
constexpr uint8_t kEventIdentifier = 0x1D;
// The flags fill the top two bits of the third payload byte and the sequence the low six: an
// acknowledged sequence 5 is 0x45, a refused one 0x85.
constexpr uint8_t kFlagsAck = 1;
constexpr uint8_t kFlagsNack = 2;
constexpr uint8_t kSequenceMask = 0x3F;
constexpr uint8_t kReplyProtocol = 1;
constexpr uint8_t kLongHeaderProtocol = 2;
constexpr uint8_t kConnectionlessProtocol = 0;
// Long enough for the host's reader to have taken the previous piece.
constexpr auto kPiecePause = std::chrono::milliseconds(5);

bool is_command_identifier(uint8_t id) { return id == kModuleIdentifier || id == kMcuIdentifier; }

}  // namespace

class ModuleSession::Impl {
public:
    // The parser's callback captures this, so an Impl must stay at one address; ModuleSession
    // holds it by pointer.
    Impl(ByteSink& sink, VirtualModule& module)
        : m_sink(sink), m_module(module), m_faults(module.faults()), m_parser([this](DevicePacket&& p) { on_packet(p); })
    {
    }
    // The timer thread uses the members, so it must be joined before they are destroyed.
    ~Impl() { stop(); }

    SessionState feed(std::span<const uint8_t> bytes)
    {
        if (m_state.load() == SessionState::Serving && !stopped()) {
            m_parser.feed(bytes);
        }
        // Read again after parsing, so a link loss caused by these very bytes is reported by this
        // call.
        return m_state.load();
    }

    SessionState state() const { return m_state.load(); }

    void stop()
    {
        // Held to the end, so a second caller returns only after the first has joined the timer.
        std::lock_guard stopLock(m_stopMutex);
        std::thread timer;
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_pending.clear();
            // Moved out under the lock but joined outside it, because timer_loop needs m_mutex to
            // see m_stopped and leave.
            timer = std::move(m_timer);
        }
        m_wake.notify_all();
        if (timer.joinable()) {
            timer.join();
        }
        // A send already in progress ends before stop returns.
        std::lock_guard sendLock(m_sendMutex);
    }

private:
    void on_packet(const DevicePacket& packet)
    {
        // Connectionless packets carry no command; malformed commands get no
        // answer, as there is nothing sound to echo.
        const auto& p = packet.payload;
        // The state is checked per packet, as one feed() can complete several: those behind the
        // command that lost the link are ignored. The size test comes before the indexing, and a
        // command must have its two flag bits clear.
        if (m_state.load() != SessionState::Serving || packet.protocolId == kConnectionlessProtocol ||
            p.size() < 4 || p[0] != p[1] || !is_command_identifier(p[0]) || (p[2] >> 6) != 0) {
            return;
        }
        const uint8_t command = p[3];
        CommandResult result =
            execute_command(m_module, m_upload, command, std::span<const uint8_t>(p).subspan(4));
        // Counted after execution and before the silence test, so a command that gets no reply
        // still changes settings and still counts towards the link loss.
        const bool linkDrops = m_faults.count_command_for_link_loss();
        if (m_faults.value(LIREX_SIM_FAULT_SILENCE) == 0) {
            std::vector<uint8_t> burst = build_burst(packet, result);
            // The two delays add up: 20 ms and a late reply of 100 ms give 120 ms. A silenced
            // command does not reach this line and leaves the late reply armed.
            const int32_t delayMs = m_faults.value(LIREX_SIM_FAULT_DELAY_MS) + m_faults.take_late_reply_ms();
            deliver(std::move(burst), delayMs);
        }
        if (linkDrops) {
            // Set after deliver, so an undelayed reply reaches send_now before the loss is
            // reported.
            m_state.store(SessionState::LinkLost);
        }
    }

    // The burst is noise, then the unsolicited event, then the reply, joined into one buffer so
    // that they share one delay and one split.
    std::vector<uint8_t> build_burst(const DevicePacket& command, const CommandResult& result)
    {
        const auto& p = command.payload;
        const uint8_t sequence = p[2] & kSequenceMask;
        const bool nack = m_faults.value(LIREX_SIM_FAULT_NACK) != 0;

        uint8_t status = nack ? 0 : result.status;
        // Applied last, so a forced status also replaces the 0 of a refusal. Only the low byte is
        // sent: -6 becomes 0xFA.
        if (m_faults.value(LIREX_SIM_FAULT_STATUS) != 0) {
            status = static_cast<uint8_t>(m_faults.value(LIREX_SIM_FAULT_STATUS) & 0xFF);
        }
        // Gives a value from 1 to 63 that differs from the real one for every sequence: 0 becomes
        // 1, 5 becomes 6 and 63 becomes 1.
        const uint8_t echoed =
            m_faults.value(LIREX_SIM_FAULT_WRONG_SEQUENCE) != 0 ? static_cast<uint8_t>(sequence % 63 + 1) : sequence;
        uint8_t secondId = p[1];
        if (m_faults.value(LIREX_SIM_FAULT_UNEQUAL_ID) != 0) {
            secondId = p[0] == kModuleIdentifier ? kMcuIdentifier : kModuleIdentifier;
        }

        std::vector<uint8_t> reply{p[0], secondId,
                                   static_cast<uint8_t>((nack ? kFlagsNack : kFlagsAck) << 6 | echoed), status};
        reply.insert(reply.end(), result.data.begin(), result.data.end());

        uint8_t protocol = kReplyProtocol;
        if (m_faults.value(LIREX_SIM_FAULT_PROTOCOL2_REPLY) != 0) {
            protocol = kLongHeaderProtocol;
        }
        if (const int32_t oversized = m_faults.value(LIREX_SIM_FAULT_OVERSIZED_REPLY); oversized != 0) {
            protocol = kLongHeaderProtocol;
            // The size counts the whole payload, the four leading bytes included: 5000 pads a
            // 4-byte reply with 4996 zeros. A smaller size does not shorten the reply but still
            // selects the long header.
            if (static_cast<size_t>(oversized) > reply.size()) {
                reply.resize(static_cast<size_t>(oversized), 0);
            }
        }

        std::vector<uint8_t> burst = noise(m_faults.value(LIREX_SIM_FAULT_GARBAGE));
        if (m_faults.value(LIREX_SIM_FAULT_UNSOLICITED) != 0) {
            const auto event = unsolicited_packet(command.destId);
            burst.insert(burst.end(), event.begin(), event.end());
        }
        // The reply's source is the id the host addressed. If the payload does not fit its header,
        // wire is empty and the burst holds only noise and event.
        const auto wire = encode_device_packet(kHostId, command.destId, protocol, reply,
                                               {m_faults.value(LIREX_SIM_FAULT_BAD_CHECKSUM) != 0});
        burst.insert(burst.end(), wire.begin(), wire.end());
        return burst;
    }

    // Noise for the host's parser: markers appear, but never followed by the
    // host's id, and none close enough to the end for its rejected header to
    // swallow the real packet's marker.
    std::vector<uint8_t> noise(int32_t count)
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(count > 0 ? count : 0));
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The state carries over between calls, so each burst continues the sequence, and
            // every new session repeats it from the same seed.
            m_noiseState = m_noiseState * 1103515245u + 12345u;
            uint8_t byte = static_cast<uint8_t>(m_noiseState >> 16);
            // In 10 bytes of noise a marker may stand at index 4 at the latest, with five noise
            // bytes behind it.
            if (byte == kLrcpMarker && i + 6 > bytes.size()) {
                byte = 0x3C;
            }
            if (byte == kHostId && i > 0 && bytes[i - 1] == kLrcpMarker) {
                byte = 0x07;
            }
            bytes[i] = byte;
        }
        return bytes;
    }

    std::vector<uint8_t> unsolicited_packet(uint8_t sourceId)
    {
        // Incremented first, so the first event carries 1, sent as four little-endian bytes: 1, 0,
        // 0, 0.
        ++m_eventCount;
        const std::vector<uint8_t> event{kEventIdentifier,
                                         kEventIdentifier,
                                         0,
                                         0,
                                         static_cast<uint8_t>(m_eventCount),
                                         static_cast<uint8_t>(m_eventCount >> 8),
                                         static_cast<uint8_t>(m_eventCount >> 16),
                                         static_cast<uint8_t>(m_eventCount >> 24)};
        return encode_device_packet(kHostId, sourceId, kConnectionlessProtocol, event);
    }

    void deliver(std::vector<uint8_t> bytes, int32_t delayMs)
    {
        // An undelayed reply bypasses the queue and can overtake an earlier one still waiting
        // there.
        if (delayMs <= 0) {
            send_now(bytes);
            return;
        }
        std::lock_guard lock(m_mutex);
        if (m_stopped) {
            return;
        }
        m_pending.emplace(Clock::now() + std::chrono::milliseconds(delayMs), std::move(bytes));
        // The thread starts with the first delayed reply. Checking m_stopped and starting it under
        // one lock means stop() either finds the thread to join or prevents its start.
        if (!m_timer.joinable()) {
            m_timer = std::thread([this] { timer_loop(); });
        }
        m_wake.notify_all();
    }

    // Sends delayed replies when they fall due while the session goes on
    // answering commands.
    void timer_loop()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopped) {
            if (m_pending.empty()) {
                m_wake.wait(lock);
                continue;
            }
            // Copied, because the wait releases the lock. After any wake the loop looks at the
            // front again, so a new reply that is due earlier goes first.
            const auto due = m_pending.begin()->first;
            if (Clock::now() < due) {
                m_wake.wait_until(lock, due);
                continue;
            }
            std::vector<uint8_t> bytes = std::move(m_pending.begin()->second);
            m_pending.erase(m_pending.begin());
            // send_now takes m_sendMutex and then m_mutex; keeping m_mutex here would deadlock.
            lock.unlock();
            send_now(bytes);
            lock.lock();
        }
    }

    void send_now(std::span<const uint8_t> bytes)
    {
        std::lock_guard sendLock(m_sendMutex);
        // Tested with m_sendMutex held: stop() sets the flag before it takes that mutex, so a
        // sender that gets in later sends nothing.
        if (stopped()) {
            return;
        }
        const int32_t piece = m_faults.value(LIREX_SIM_FAULT_SPLIT_REPLY);
        if (piece <= 0 || static_cast<size_t>(piece) >= bytes.size()) {
            m_sink.send(bytes);
            return;
        }
        // The lock is kept across all pieces, so no other reply lands between them. Ten bytes in
        // pieces of 4 go out as 4, 4 and 2.
        for (size_t offset = 0; offset < bytes.size(); offset += static_cast<size_t>(piece)) {
            if (offset > 0 && !pause_between_pieces()) {
                return;
            }
            m_sink.send(bytes.subspan(offset, std::min<size_t>(static_cast<size_t>(piece), bytes.size() - offset)));
        }
    }

    // False when the session stopped during the pause.
    bool pause_between_pieces()
    {
        std::unique_lock lock(m_mutex);
        // The predicate is tested on each wake, so a notification for a newly queued reply does
        // not shorten the pause.
        return !m_wake.wait_for(lock, kPiecePause, [this] { return m_stopped; });
    }

    bool stopped()
    {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }

    // Sink and module are held by reference and must outlive the session.
    ByteSink& m_sink;
    VirtualModule& m_module;
    ModuleFaults& m_faults;
    CommandStreamParser m_parser;
    // Kept per session, so uploads over two links do not mix their chunks.
    CalibrationUpload m_upload;
    std::atomic<SessionState> m_state{SessionState::Serving};
    uint32_t m_noiseState = 0x2545F491u;
    uint32_t m_eventCount = 0;

    std::mutex m_stopMutex;
    std::mutex m_sendMutex;  // one sink call at a time; taken before m_mutex
    std::mutex m_mutex;      // m_stopped, m_pending, m_timer
    // Both the timer loop and a pausing sender wait on this, hence notify_all.
    std::condition_variable m_wake;
    bool m_stopped = false;
    std::multimap<Clock::time_point, std::vector<uint8_t>> m_pending;
    std::thread m_timer;
};

ModuleSession::ModuleSession(ByteSink& sink) : ModuleSession(sink, virtual_module()) {}

ModuleSession::ModuleSession(ByteSink& sink, VirtualModule& module) : m_impl(std::make_unique<Impl>(sink, module))
{
}

ModuleSession::~ModuleSession() = default;

SessionState ModuleSession::feed(std::span<const uint8_t> bytes) noexcept
{
    try {
        return m_impl->feed(bytes);
    } catch (...) {
        // Out of memory or no thread for a delayed reply: that reply is lost.
        return m_impl->state();
    }
}

SessionState ModuleSession::state() const noexcept { return m_impl->state(); }

void ModuleSession::stop() noexcept { m_impl->stop(); }

}  // namespace lirex::sim
