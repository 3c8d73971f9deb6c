#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capture_backend.h"
#include "record/mcap/reader.h"
#include "record/messages.h"
#include "record/recording_catalogue.h"

namespace lirex::playback {

// A recording opened for playback: the file, its settings at the start and
// where the replay stands. Shared by the playback export and every video
// device opened from it, so a device that outlives Lirex_ClosePlayback
// still reads a valid file.
struct Recording {
    mcap::Reader reader;
    // The whole file surveyed at open: settings, the played layout and
    // every damaged or skipped part.
    record::RecordingCatalogue catalogue;
    uint16_t raw_channel = 0;
    record::SettingsMessage start;
    uint64_t frames = 0;  // frames one pass delivers
    int64_t duration_ns = 0;
    bool fast = false;    // as fast as the application takes the frames
    bool loop = false;

    // The replay's position survives a stream restart (a format selection
    // stops and starts the stream), as a live module's time goes on.
    std::atomic<uint64_t> next_frame{0};  // index within the current pass
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> passes{0};
    std::atomic<bool> finished{false};
    // Added to the recorded sequence numbers and times from the second
    // pass of a looping replay on, so that they keep increasing.
    std::atomic<uint64_t> sequence_offset{0};
    std::atomic<int64_t> time_offset_ns{0};
    // Frames held back because the selected stream format carries frames
    // of another size than the recording's.
    std::atomic<uint64_t> unfit{0};
};

// Opens path and checks that it is a recording of this system that plays
// in one layout: a raw-frame channel with its schema, and settings or
// frames that tell the layout. On failure says why.
std::shared_ptr<Recording> open_recording(const std::string& path, std::string& why);

// The video bridge of a playback: one device with the module's ids, the
// recorded stream formats, and the recorded frames on its own thread, at
// the recorded intervals or as fast as they are taken. The backend object
// lives for the whole process (the capture seam keeps a plain pointer to
// it); a playback sets and clears the recording it serves.
class PlaybackBackend : public platform::CaptureBackend {
public:
    static PlaybackBackend& instance();

    void serve(std::shared_ptr<Recording> recording);
    void clear();
    // The recording served has delivered its last frame and does not loop.
    bool ended();

    int list_devices(std::vector<platform::VideoDeviceInfo>& devices) override;
    std::unique_ptr<platform::CaptureDevice> open(const platform::VideoDeviceInfo& device, int* error) override;

private:
    PlaybackBackend() = default;
    std::mutex mutex_;
    std::shared_ptr<Recording> recording_;
};

// The capture seam serves a recording that has delivered its last frame.
bool playing_ended();

}  // namespace lirex::playback
