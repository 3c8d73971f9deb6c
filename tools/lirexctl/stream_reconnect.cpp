#include "stream_reconnect.h"

#include <algorithm>
#include <utility>

#include "interrupt.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

// How often the restart is tried while the bridge is away: the device event
// of the USB device comes before uvcvideo has made its video node, so an
// attempt right after the event may still find none.
constexpr auto kRetryInterval = std::chrono::milliseconds(500);

const char* face_name(int32_t face)
{
    switch (face) {
    case LIREX_FACE_USB_BULK: return "control link (bulk)";
    case LIREX_FACE_USB_HID: return "control link (HID)";
    case LIREX_FACE_VIDEO_BRIDGE: return "video bridge";
    default: return "module face";
    }
}

}  // namespace

StreamReconnect::StreamReconnect()
{
    watching_ = Lirex_SetDeviceEventHandler(&StreamReconnect::on_event, this) == LIREX_RC_SUCCESS;
}

StreamReconnect::~StreamReconnect()
{
    if (watching_)
        Lirex_SetDeviceEventHandler(nullptr, nullptr);
}

void StreamReconnect::on_event(const Lirex_DeviceEvent* event, void* user)
{
    auto* self = static_cast<StreamReconnect*>(user);
    {
        std::lock_guard lock(self->mutex_);
        self->notes_.push_back(std::string(face_name(event->face)) + (event->arrived ? " back" : " unplugged"));
        if (event->face == LIREX_FACE_VIDEO_BRIDGE && event->arrived)
            self->bridge_arrived_ = true;
    }
    self->changed_.notify_all();
}

std::vector<std::string> StreamReconnect::take_notes()
{
    std::lock_guard lock(mutex_);
    return std::exchange(notes_, {});
}

bool StreamReconnect::stream_lost(int32_t acquire_rc)
{
    // 3: the stream is not connected any more; -10: its link went away.
    return acquire_rc == LIREX_RC_NOT_INITIALIZED || acquire_rc == LIREX_RC_NOT_CONNECTED;
}

void StreamReconnect::wait_for_bridge(Clock::duration limit)
{
    std::unique_lock lock(mutex_);
    // Short slices, so that Ctrl-C is seen on time.
    const auto until = Clock::now() + limit;
    while (!bridge_arrived_ && !interrupted() && Clock::now() < until)
        changed_.wait_for(lock, std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
    bridge_arrived_ = false;
}

bool StreamReconnect::restart(std::optional<StreamRun>& stream, const StreamChoice& choice, Session& session,
                              bool host_interleave, Clock::time_point deadline)
{
    // Ends the dead stream, so that the next connect builds a new one.
    stream.reset();
    forget_video_bridge();
    while (!interrupted() && Clock::now() < deadline) {
        try {
            if (host_interleave && session.link() != nullptr) {
                session.reopen_link();
                interleave_on_host(session.link());
            }
            stream.emplace(choice);
            return true;
        } catch (const ToolError& error) {
            // Not back yet (or only half back): a usage error would not go
            // away by waiting.
            if (error.code() == kExitUsage)
                throw;
        }
        stream.reset();
        forget_video_bridge();
        wait_for_bridge(std::min<Clock::duration>(kRetryInterval, deadline - Clock::now()));
    }
    return false;
}

}  // namespace lirexctl
