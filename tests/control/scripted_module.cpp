/*
 * Plays a module on the master side of a pseudo-terminal. One worker thread collects the bytes the
 * host writes, cuts them into packets, passes each to the answer callback and writes the replies
 * back. The packets then join a list shared with the test's thread under the mutex. An eventfd
 * polled beside the terminal lets the destructor end the worker.
 */
#include "scripted_module.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

ScriptedModule::ScriptedModule(Answer answer)
    : m_answer(std::move(answer)), m_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_thread = std::thread([this] { Serve(); });
}

ScriptedModule::~ScriptedModule()
{
    const uint64_t one = 1;
    (void)!::write(m_stop.get(), &one, sizeof one);
    // The join must finish before the members go, because Serve uses them until it returns.
    m_thread.join();
}

bool ScriptedModule::WaitForCommands(size_t count, int limitMs)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return m_commands.size() >= count; });
}

std::vector<lrcp_wire::WirePacket> ScriptedModule::Commands()
{
    std::lock_guard lock(m_mutex);
    return m_commands;
}

void ScriptedModule::Serve()
{
    lrcp_wire::Bytes stream;
    for (;;) {
        pollfd fds[2] = {{m_pty.Master(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        uint8_t buf[8192];
        const ssize_t got = ::read(m_pty.Master(), buf, sizeof buf);
        if (got <= 0) {
            // The host has not opened the line yet, or hung up: wait for
            // the stop or for the next open.
            pollfd stop{m_stop.get(), POLLIN, 0};
            // A hung-up line makes the outer poll return at once, so without this 20 ms pause the
            // loop would spin.
            if (::poll(&stop, 1, 20) != 0) {
                return;
            }
            continue;
        }
        stream.insert(stream.end(), buf, buf + got);
        // Take every complete command from the front; bytes before a
        // marker are dropped.
        for (;;) {
            size_t start = 0;
            while (start < stream.size() && stream[start] != lrcp_wire::kMarker) {
                ++start;
            }
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(start));
            // An incomplete packet stays in the stream until a later read adds the rest.
            const auto packet = lrcp_wire::packet_at(stream, 0);
            if (!packet) {
                break;
            }
            stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(packet->wire_size()));
            const auto replies = m_answer(*packet);
            for (const auto& reply : replies) {
                m_pty.Write(reply);
            }
            {
                // Recorded after the replies are written, so a successful WaitForCommands means
                // those replies went out. The callback runs without the lock.
                std::lock_guard lock(m_mutex);
                m_commands.push_back(*packet);
            }
            m_changed.notify_all();
        }
    }
}

lrcp_wire::Bytes ReplyTo(const lrcp_wire::WirePacket& command, const lrcp_wire::Bytes& data)
{
    return lrcp_wire::module_packet(1, lrcp_wire::reply_payload(command.sequence(), data));
}
