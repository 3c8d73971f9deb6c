#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bus/bus_frame.h"
#include "record/bag_metadata.h"
#include "record/mcap/writer.h"
#include "record/messages.h"

namespace lirex::record {

struct RecordingOptions {
    mcap::Compression compression = mcap::Compression::Lz4;
    // Also write the data bus's PointCloud2 and the two images.
    bool derived = false;
    std::string frame_id = kDefaultFrameId;
    size_t chunk_size = size_t{4} << 20;
};

// What a finished recording says about itself in its "lirex.recording"
// metadata record, written last (a cut file has none; its frames and
// their sequence numbers still tell what it holds).
struct RecordingTotals {
    uint64_t frames = 0;
    uint64_t dropped_by_recorder = 0;  // the writer fell behind: frames never written
    uint64_t dropped_by_host = 0;      // the library's frame queue dropped them first
    uint64_t sequence_gaps = 0;        // frames lost before the host saw them
};

// One recording file: the schemas and channels of the messages in
// messages.h, then settings and frames as they come. Not thread-safe; the
// recorder's writer thread owns it.
class RecordingFile {
public:
    mcap::Status open(const std::string& path, const RecordingOptions& options);
    mcap::Status write_settings(const SettingsMessage& settings);
    mcap::Status write_raw(const RawFrameMessage& frame);
    // The derived messages of one frame (only with options.derived), made
    // by the data bus's own conversions, so that a replayed bag and the
    // live bus carry the same bytes.
    mcap::Status write_derived(const RawFrameMessage& frame, const bus::BusFrame& derived);
    mcap::Status finish(const RecordingTotals& totals);

    bool is_open() const { return writer_.is_open(); }
    uint64_t bytes_written() const { return writer_.bytes_written() + writer_.open_chunk_bytes(); }
    const RecordingOptions& options() const { return options_; }

private:
    mcap::Status channel(const char* type, const char* topic, uint16_t* id, const char* qos = kSensorQosProfiles);
    // The parts that make the file a ROS 2 bag (recording_ros2.cpp).
    // Once, before the first message, at its time.
    mcap::Status write_static_transforms(int64_t realtime_ns);
    mcap::Status write_bag_metadata();

    mcap::Writer writer_;
    RecordingOptions options_;
    uint16_t raw_ = 0;
    uint16_t settings_ = 0;
    uint16_t points_ = 0;
    uint16_t depth_ = 0;
    uint16_t range_ = 0;
    uint16_t intensity_ = 0;
    uint16_t tf_static_ = 0;
    std::map<std::string, uint16_t> schemas_;                     // by type
    std::vector<std::pair<uint16_t, BagTopic>> bag_topics_;       // by channel
    std::string file_name_;
    bool transforms_written_ = false;
    uint32_t settings_sequence_ = 0;
    std::vector<uint8_t> buffer_;
    std::vector<uint16_t> depth_scratch_;
};

// The name of the metadata record RecordingFile writes at the start (the
// library and recording options) and at the end (RecordingTotals).
inline constexpr const char* kSessionMetadata = "lirex.session";
inline constexpr const char* kTotalsMetadata = "lirex.recording";

}  // namespace lirex::record
