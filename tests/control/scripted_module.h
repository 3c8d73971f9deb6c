#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/link_fd.h"
#include "ports/pty.h"
#include "support/lrcp_wire.h"

// Plays the module on the master side of a pseudo-terminal, for replies
// the virtual module never gives (a block larger than any module holds, a
// reply sent twice, silence until the test says so). Each command packet
// the host writes is handed to `answer`, whose packets are written back in
// order; an empty answer is silence.
class ScriptedModule {
public:
    using Answer = std::function<std::vector<lrcp_wire::Bytes>(const lrcp_wire::WirePacket& command)>;

    explicit ScriptedModule(Answer answer);
    ~ScriptedModule();
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    const std::string& Path() const { return m_pty.SlavePath(); }
    // Waits until `count` commands have arrived, at most `limitMs`.
    bool WaitForCommands(size_t count, int limitMs = 2000);
    std::vector<lrcp_wire::WirePacket> Commands();
    // Writes bytes to the host now.
    void Send(const lrcp_wire::Bytes& bytes) { m_pty.Write(bytes); }

private:
    void Serve();

    Pty m_pty;
    Answer m_answer;
    lirex::platform::LinkFd m_stop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<lrcp_wire::WirePacket> m_commands;
    std::thread m_thread;
};

// A reply packet from the control processor.
lrcp_wire::Bytes ReplyTo(const lrcp_wire::WirePacket& command, const lrcp_wire::Bytes& data = {});
