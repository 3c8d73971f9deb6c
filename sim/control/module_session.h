#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace lirex::sim {

class VirtualModule;

// Where a session's outgoing bytes go: one face's link to the host.
class ByteSink {
public:
    virtual ~ByteSink() = default;

    // Hands bytes to the link, in order. The session calls it from the thread
    // that feeds it or from its own timer thread (delayed and late replies),
    // never from two threads at once. A sink that cannot deliver within its
    // own bound drops the bytes, as a real link loses them. It must not call
    // back into the session.
    virtual void send(std::span<const uint8_t> bytes) = 0;
};

enum class SessionState {
    Serving,
    LinkLost,  // the link-loss fault fired: the face drops its link
};

// One host link to a virtual module. Every face (serial, USB bulk, HID,
// Bluetooth, a served file descriptor) owns one session per link; all
// sessions of a module share its state, so several faces can serve at once.
// A session reassembles the host's LRCP packets from bytes in any split,
// lets the control processor answer each command addressed to it (ids 0 and
// 3, from host id 2), and sends the reply through its sink with the faults
// in force for its module (sim/control/faults.h) applied.
//
// Threading: feed() is called from one thread at a time (the face's service
// thread); stop() and state() from any thread.
class ModuleSession {
public:
    // A session of the first module, or of `module`.
    explicit ModuleSession(ByteSink& sink);
    ModuleSession(ByteSink& sink, VirtualModule& module);
    ~ModuleSession();  // stop()

    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    // Takes bytes from the host and answers every command they complete.
    // Returns LinkLost once the link-loss fault fired for a command of this
    // session (its reply has been sent); the face then drops the link. Later
    // calls ignore their bytes. Never throws: a reply that cannot be built is
    // not sent.
    SessionState feed(std::span<const uint8_t> bytes) noexcept;

    SessionState state() const noexcept;

    // Ends the session: delayed and late replies not yet sent are dropped, a
    // pause between split pieces ends, and no byte reaches the sink after it
    // returns. Safe while another thread is inside feed(); idempotent.
    void stop() noexcept;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace lirex::sim
