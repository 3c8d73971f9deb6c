#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "sim/control/module_session.h"
#include "sim/fd/service_thread.h"
#include "sim/serial/unique_fd.h"

namespace lirex::sim {

// Plays the module's HID face on a report device such as a HID gadget's
// /dev/hidgN: every read gives one output report of the host, every write
// sends one input report. LRCP bytes travel in reports of `reportBytes`,
// the last one of a reply padded with zeros; the module's parser skips the
// padding of the host's reports the same way. A service thread polls the
// device and a stop eventfd; a reply report waits at most the HID limit for
// room, then the rest of that reply is dropped, as a real link loses it.
class ReportFace {
public:
    // Takes the device (switched to non-blocking). Returns null and sets
    // *rc to a negative LIREX_RC when the service cannot start.
    static std::unique_ptr<ReportFace> start(UniqueFd device, size_t reportBytes, int32_t* rc);

    ~ReportFace();  // stop()
    ReportFace(const ReportFace&) = delete;
    ReportFace& operator=(const ReportFace&) = delete;

    // Ends serving and closes the device. Idempotent; not from the service
    // thread.
    void stop();

    // False once serving ended: stop(), a failed device, or the link-loss
    // fault (after which the face closes the device).
    bool serving() const { return m_serving.load(); }

private:
    class Sink;

    ReportFace() = default;
    void serve();

    UniqueFd m_device;
    size_t m_reportBytes = 0;
    std::unique_ptr<Sink> m_sink;
    std::unique_ptr<ModuleSession> m_session;
    std::atomic<bool> m_serving{true};
    ServiceThread m_service;
};

}  // namespace lirex::sim
