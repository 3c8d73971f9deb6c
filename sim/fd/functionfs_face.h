#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/control/module_session.h"
#include "sim/fd/service_thread.h"
#include "sim/serial/unique_fd.h"

namespace lirex::sim {

// Plays the module's USB bulk face as a FunctionFS function: one
// vendor-specific interface with a bulk IN and a bulk OUT endpoint. Given
// the folder where the function's instance is mounted, start() writes the
// descriptors to ep0 (after which the gadget can be bound to a UDC) and
// starts a service thread that follows ep0's events, reads the OUT
// endpoint into a module session and writes its replies to the IN
// endpoint. Endpoint I/O runs through kernel AIO with an eventfd, so the
// thread waits in poll() on ep0, the completions and a stop eventfd, and
// stop() ends it at once; a reply waits at most the USB write limit for the
// host to take it, then it is dropped, as a real link loses it.
//
// The face serves across unbind and bind: each time the host side enables
// the function, reading starts again with the same session.
class FunctionFsFace {
public:
    // Returns null and sets *rc to a negative LIREX_RC when the descriptors
    // are refused or the service cannot start.
    static std::unique_ptr<FunctionFsFace> start(const std::string& mountDir, int32_t* rc);

    ~FunctionFsFace();  // stop()
    FunctionFsFace(const FunctionFsFace&) = delete;
    FunctionFsFace& operator=(const FunctionFsFace&) = delete;

    // Ends serving and closes the endpoints and ep0 (which removes the
    // function's endpoints from a bound gadget). Idempotent; not from the
    // service thread.
    void stop();

    // True while the host side has the function enabled (configured).
    bool enabled() const { return m_enabled.load(); }
    // False once serving ended: stop(), a failed ep0, or the link-loss fault.
    bool serving() const { return m_serving.load(); }

private:
    class Sink;
    struct Aio;

    FunctionFsFace() = default;
    void serve();
    bool handle_ep0();
    bool submit_read();

    UniqueFd m_ep0;
    UniqueFd m_in;   // to the host
    UniqueFd m_out;  // from the host
    UniqueFd m_readDone;
    std::unique_ptr<Aio> m_aio;
    std::unique_ptr<Sink> m_sink;
    std::unique_ptr<ModuleSession> m_session;
    std::atomic<bool> m_enabled{false};
    std::atomic<bool> m_serving{true};
    bool m_readPending = false;
    ServiceThread m_service;
};

}  // namespace lirex::sim
