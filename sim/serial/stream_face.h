#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "sim/control/module_session.h"
#include "sim/serial/unique_fd.h"

namespace lirex::sim {

// Serves the virtual module on one byte-stream descriptor: a pty master, a
// gadget serial tty, a socket. A service thread polls the stream and a stop
// eventfd, feeds what it reads to a module session and writes the replies
// back. Serving ends on stop(), when the peer hangs up or the stream fails,
// and when the link-loss fault fires: the face then closes the stream, which
// a pty's slave side sees as a hang-up.
class StreamFace {
public:
    // Takes the stream (switched to non-blocking) and, optionally, a
    // descriptor kept open while serving and closed with the stream (a pty's
    // own slave end, so that the master does not see a hang-up whenever the
    // host closes its side). Returns null and sets *rc to a negative
    // LIREX_RC when the service cannot start.
    static std::unique_ptr<StreamFace> start(UniqueFd stream, UniqueFd keepOpen, int32_t* rc);

    ~StreamFace();  // stop()

    StreamFace(const StreamFace&) = delete;
    StreamFace& operator=(const StreamFace&) = delete;

    // Ends serving and closes the stream. Bounded by one pending write's
    // limit (the serial write limit); idempotent. Not from the service thread.
    void stop();

    // False once serving ended for any reason.
    bool serving() const { return m_serving.load(); }

private:
    class Sink;

    StreamFace(UniqueFd stream, UniqueFd keepOpen, UniqueFd stopEvent);
    void serve();
    void drain_before_hang_up();
    void close_link();

    UniqueFd m_stream;
    UniqueFd m_keepOpen;
    UniqueFd m_stopEvent;
    std::unique_ptr<Sink> m_sink;
    std::unique_ptr<ModuleSession> m_session;
    std::atomic<bool> m_serving{true};
    std::thread m_thread;
};

}  // namespace lirex::sim
