// Exports that replay a recording as the library's video bridge.

#include <memory>
#include <string>

#include "base/exception_boundary.h"
#include "api/pipeline_access.h"
#include "api/playback_source.h"
#include "base/sync_object.h"
#include "platform/capture_backend.h"
#include "tof/TofFramePipeline.h"

using krel::toflib::current_pipeline;
using krel::toflib::TofFramePipeline;
using lirex::playback::PlaybackBackend;
using lirex::playback::Recording;

namespace {

// The address of the session is the playback handle; the other exports compare it with g_playback
// under the global lock.
struct PlaybackSession {
    // Shared with PlaybackBackend and with each device opened on it, so the recording can outlive
    // the session while a device still replays it.
    std::shared_ptr<Recording> recording;
    // The backend selected before the playback began, not owned here; Lirex_ClosePlayback puts it
    // back.
    lirex::platform::CaptureBackend* previous = nullptr;
};

// The open playback; guarded by the global lock.
std::unique_ptr<PlaybackSession> g_playback;

// The pipeline takes over the recorded state every conversion depends on.
LIREX_RC apply_start_settings(TofFramePipeline& pipeline, const lirex::record::SettingsMessage& s,
                              const lirex::record::RecordingCatalogue& catalogue)
{
    Lirex_TofPulsingConfig config = s.pulsing;
    if (!s.module_settings) {
        // Recorded without a control link: the layout alone is known.
        config = Lirex_TofPulsingConfig{0, static_cast<uint16_t>(s.layout.pulses), s.layout.interleave,
                                        s.layout.pulsingParam, 0, 0};
    }
    // The pulsing goes first because the steps below adjust the layout it produces.
    if (const LIREX_RC rc = pipeline.apply_recorded_pulsing(config); rc != LIREX_RC_SUCCESS)
        return rc;
    // The frames were recorded in the layout their stream ran with, which
    // a preset or a format selection may have set apart from the module's
    // pulsing: the frames' own layout is the one that reads them.
    const Lirex_PulsingInfo& wanted = catalogue.layout;
    Lirex_PulsingInfo now = pipeline.pulsing_info();
    // Factors are applied only where they differ. Their result can be ignored because the
    // comparison with the recorded layout further down decides whether the pipeline really took
    // them.
    if (now.interleave != wanted.interleave || now.pulses != wanted.pulses)
        static_cast<void>(pipeline.frame_layout().apply_factors(wanted.interleave, wanted.pulses));
    // A format of 0 leaves the pipeline's current data format in place.
    if (catalogue.data_format != 0) {
        if (pipeline.check_data_format(catalogue.data_format) != LIREX_RC_SUCCESS)
            return LIREX_RC_INVALID_ARG;
        if (const LIREX_RC rc = pipeline.apply_data_format(catalogue.data_format); rc != LIREX_RC_SUCCESS)
            return rc;
    }
    // Read again because the earlier copy predates the factors and the data format. A layout that
    // still differs from the recorded one would misread the frames, so the recording is refused.
    now = pipeline.pulsing_info();
    if (!lirex::record::same_layout(now, wanted))
        return LIREX_RC_INVALID_ARG;
    // Comes after the layout check, so a refused recording changes neither the host interleave nor
    // the calibration. An empty calibration keeps the one the pipeline already has.
    pipeline.restore_sw_interleave(s.host_interleave);
    if (!s.calibration.empty())
        pipeline.load_calibration(s.calibration.data(), s.calibration.size());
    return LIREX_RC_SUCCESS;
}

}  // namespace

// The recording is opened and its settings are applied before g_playback and the capture backend
// change, so a refusal leaves no playback open and the previous backend selected. A stream closed
// on the way is not started again.
extern "C" LIREX_API LIREX_RC Lirex_OpenPlayback(void* libHandle, const char* path, uint32_t flags,
                                                 void** playbackHandle)
{
    static const char* const kName = "Lirex_OpenPlayback";
    return RunGuarded(kName, [&]() -> LIREX_RC {
        // A flag bit other than the two known ones is refused rather than ignored.
        if (libHandle == nullptr || path == nullptr || playbackHandle == nullptr ||
            (flags & ~uint32_t{LIREX_PLAYBACK_FAST | LIREX_PLAYBACK_LOOP}) != 0) {
            return krel::toflib::invalid_parameter(kName);
        }
        // The pipeline's configuration lock comes before the global lock, as
        // for every command that changes the layout.
        const auto pipeline = current_pipeline();
        // Declared outside the condition so that the lock lasts to the end of the export. The
        // mutex is recursive, so pipeline calls on this thread may take it again.
        std::unique_lock<std::recursive_mutex> configuring;
        if (pipeline != nullptr) {
            configuring = pipeline->lock_configuration();
        }
        GlobalLock lock;
        if (!lock.owns() || LibraryContext() == nullptr || LibraryContext() != libHandle) {
            TraceHook("<ERROR> %s :Library not initialized\n", kName);
            return LIREX_RC_NOT_INITIALIZED;
        }
        // Tested after the library check, so a closed library reports LIREX_RC_NOT_INITIALIZED
        // rather than a missing pipeline.
        if (pipeline == nullptr) {
            return LIREX_RC_NO_TOF_PIPELINE;
        }
        // PlaybackBackend serves a single recording, so a second playback would replace the first
        // one's.
        if (g_playback) {
            TraceHook("<ERROR> %s : a playback is already open\n", kName);
            return LIREX_RC_ALREADY_OPEN;
        }
        std::string why;
        std::shared_ptr<Recording> recording = lirex::playback::open_recording(path, why);
        if (!recording) {
            TraceHook("<ERROR> %s : %s\n", kName, why.c_str());
            return LIREX_RC_FAILURE;
        }
        // Both options are set before the recording is served, because the replay thread reads
        // them from its first frame.
        recording->fast = (flags & LIREX_PLAYBACK_FAST) != 0;
        recording->loop = (flags & LIREX_PLAYBACK_LOOP) != 0;
        // The running stream ends before its layout changes beneath it; the next connection then
        // opens its device through the playback backend.
        if (pipeline->connected()) {
            static_cast<void>(pipeline->close_stream());
        }
        if (const LIREX_RC rc = apply_start_settings(*pipeline, recording->start, recording->catalogue);
            rc != LIREX_RC_SUCCESS) {
            const Lirex_PulsingInfo& l = recording->catalogue.layout;
            TraceHook("<ERROR> %s : the pipeline refuses the recorded layout (%u x %u pixels, interleave %u, "
                      "data format %u)\n",
                      kName, l.pulsesEffective, l.linesEffective, l.interleave, recording->catalogue.data_format);
            return rc;
        }
        // Damage found at open is only a warning: the frames that can be read still play, and
        // Lirex_GetPlaybackInfo reports the damage.
        for (const std::string& problem : recording->catalogue.problems()) {
            TraceHook("<WARNING> %s : %s: %s\n", kName, path, problem.c_str());
        }
        auto session = std::make_unique<PlaybackSession>();
        session->recording = recording;
        // Must be read before the selection below, or the session would remember the playback
        // backend as its own predecessor.
        session->previous = &lirex::platform::current_capture_backend();
        // Served before it is selected: without a recording the backend lists no device and its
        // open fails with -ENODEV.
        PlaybackBackend::instance().serve(recording);
        lirex::platform::select_capture_backend(&PlaybackBackend::instance());
        *playbackHandle = session.get();
        // The handle was taken just above, before this move; the session itself keeps its address.
        g_playback = std::move(session);
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_GetPlaybackInfo(void* playbackHandle, Lirex_PlaybackInfo* info)
{
    return RunGuarded("Lirex_GetPlaybackInfo", [&]() -> LIREX_RC {
        if (playbackHandle == nullptr || info == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        GlobalLock lock;
        if (!g_playback || g_playback.get() != playbackHandle) {
            return LIREX_RC_NOT_CONNECTED;
        }
        const Recording& r = *g_playback->recording;
        *info = Lirex_PlaybackInfo{};
        info->frames = r.frames;
        // Counts over all passes, while `frames` counts one: a recording of 100 frames with none
        // held back shows 300 after three passes. The replay thread updates these counters without
        // the global lock, so they may stem from slightly different moments.
        info->delivered = r.delivered.load();
        info->passes = r.passes.load();
        info->durationNs = r.duration_ns;
        // A looping playback stays at 0 unless a pass finds no playable frame, which ends the
        // replay.
        info->finished = r.finished.load() ? 1 : 0;
        info->cut = r.reader.cut() ? 1 : 0;
        // Covers damage found at open as well as frames held back during replay, so it can turn
        // from 0 to 1 while playing.
        info->damaged = r.catalogue.damaged() || r.unfit.load() != 0 ? 1 : 0;
        return LIREX_RC_SUCCESS;
    });
}

extern "C" LIREX_API LIREX_RC Lirex_GetPlaybackDamage(void* playbackHandle, Lirex_PlaybackDamage* damage)
{
    return RunGuarded("Lirex_GetPlaybackDamage", [&]() -> LIREX_RC {
        if (playbackHandle == nullptr || damage == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        GlobalLock lock;
        if (!g_playback || g_playback.get() != playbackHandle) {
            return LIREX_RC_NOT_CONNECTED;
        }
        const Recording& r = *g_playback->recording;
        const lirex::record::RecordingCatalogue& c = r.catalogue;
        *damage = Lirex_PlaybackDamage{};
        damage->damagedParts = c.damage.size();
        damage->lostFrames = c.lost;
        damage->lostUnknown = c.lost_unknown;
        damage->duplicateFrames = c.duplicates;
        // Two frames of the wrong size and one that cannot be decoded give 3.
        damage->badFrames = c.wrong_size + c.undecodable;
        // Grows during replay, and a loop counts the same frame again in each pass: one unfit
        // frame gives 3 after three passes.
        damage->unfitFrames = r.unfit.load();
        damage->settingsLost = c.settings_recorded ? 0 : 1;
        return LIREX_RC_SUCCESS;
    });
}

// The stream is closed first, then the previous backend is selected, and only then is the
// recording released, so no new device is opened on a backend that has nothing to serve.
extern "C" LIREX_API LIREX_RC Lirex_ClosePlayback(void* playbackHandle)
{
    return RunGuarded("Lirex_ClosePlayback", [&]() -> LIREX_RC {
        if (playbackHandle == nullptr) {
            return LIREX_RC_INVALID_ARG;
        }
        GlobalLock lock;
        if (!g_playback || g_playback.get() != playbackHandle) {
            return LIREX_RC_NOT_CONNECTED;
        }
        // A stream connected to the recording ends here; its device holds
        // the recording until then.
        if (&lirex::platform::current_capture_backend() == &PlaybackBackend::instance()) {
            if (const auto pipeline = current_pipeline(); pipeline != nullptr && pipeline->connected()) {
                static_cast<void>(pipeline->close_stream());
            }
            lirex::platform::CaptureBackend* previous = g_playback->previous;
            // The V4L2 backend is restored by passing null, any other backend by its address.
            lirex::platform::select_capture_backend(
                previous == &lirex::platform::v4l2_capture_backend() ? nullptr : previous);
        }
        PlaybackBackend::instance().clear();
        // Ends the handle: a later call with it no longer matches g_playback and gets
        // LIREX_RC_NOT_CONNECTED.
        g_playback.reset();
        return LIREX_RC_SUCCESS;
    });
}
