#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lirex/lirex.h"
#include "session.h"
#include "video_stream.h"

namespace lirexctl {

// stream --reconnect: the module's faces leaving and arriving (the
// library's device events), and the restart of a stream whose video bridge
// went away once the bridge is back. Where the library cannot watch for
// devices, the restart is tried at a fixed interval instead.
class StreamReconnect {
public:
    using Clock = std::chrono::steady_clock;

    StreamReconnect();
    // Stops the device events: no handler call reaches the object after.
    ~StreamReconnect();
    StreamReconnect(const StreamReconnect&) = delete;
    StreamReconnect& operator=(const StreamReconnect&) = delete;

    // What happened to the faces since the last call, one line each
    // ("video bridge unplugged", "control link (bulk) back").
    std::vector<std::string> take_notes();

    // Whether the library reports the stream as no longer connected: its
    // bridge went away.
    static bool stream_lost(int32_t acquire_rc);

    // Stops the dead stream, waits for the bridge to come back and starts
    // the stream again with `choice` (and, when the session holds a
    // control link, opens that link again and repeats host interleaving).
    // False when interrupted or `deadline` came first.
    bool restart(std::optional<StreamRun>& stream, const StreamChoice& choice, Session& session,
                 bool host_interleave, Clock::time_point deadline);

private:
    static void on_event(const Lirex_DeviceEvent* event, void* user);
    // Waits up to `limit` for the bridge to arrive (or, without device
    // events, for the interval to pass).
    void wait_for_bridge(Clock::duration limit);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> notes_;  // under mutex_
    bool bridge_arrived_ = false;     // under mutex_
    bool watching_ = false;
};

}  // namespace lirexctl
