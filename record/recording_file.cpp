#include "record/recording_file.h"

#include <map>

#include "bus/frame_messages.h"
#include "bus/ros2_cdr.h"

namespace lirex::record {

namespace {

// What rosbag2 writes for a sensor-data publisher, so that "ros2 bag play"
// replays the topics with the QoS a ROS 2 subscriber of a depth sensor
// expects (best effort, keep last 5, volatile).
constexpr const char* kSensorQos =
    "- history: 1\n"
    "  depth: 5\n"
    "  reliability: 2\n"
    "  durability: 2\n"
    "  deadline:\n    sec: 2147483647\n    nsec: 4294967295\n"
    "  lifespan:\n    sec: 2147483647\n    nsec: 4294967295\n"
    "  liveliness: 1\n"
    "  liveliness_lease_duration:\n    sec: 2147483647\n    nsec: 4294967295\n"
    "  avoid_ros_namespace_conventions: false\n";

uint64_t log_time_of(int64_t realtime_ns) { return realtime_ns > 0 ? static_cast<uint64_t>(realtime_ns) : 0; }

}  // namespace

mcap::Status RecordingFile::channel(const char* type, const char* topic, uint16_t* id)
{
    uint16_t schema = 0;
    if (mcap::Status st = writer_.add_schema(type, "ros2msg", std::string(schema_text(type)), &schema); !st)
        return st;
    return writer_.add_channel(schema, topic, "cdr", {{"offered_qos_profiles", kSensorQos}}, id);
}

mcap::Status RecordingFile::open(const std::string& path, const RecordingOptions& options)
{
    options_ = options;
    mcap::WriterOptions wo;
    wo.compression = options.compression;
    wo.chunk_size = options.chunk_size;
    wo.profile = "ros2";
    wo.library = "lirex 1.4.0";
    if (mcap::Status st = writer_.open(path, wo); !st)
        return st;
    mcap::Status st = channel(kRawFrameType, kRawTopic, &raw_);
    if (st)
        st = channel(kSettingsType, kSettingsTopic, &settings_);
    if (st && options.derived) {
        st = channel(kPointCloud2Type, kPointsTopic, &points_);
        if (st) {
            uint16_t image_schema = 0;
            st = writer_.add_schema(kImageType, "ros2msg", std::string(schema_text(kImageType)), &image_schema);
            const mcap::StringMap qos = {{"offered_qos_profiles", kSensorQos}};
            if (st)
                st = writer_.add_channel(image_schema, kDepthTopic, "cdr", qos, &depth_);
            if (st)
                st = writer_.add_channel(image_schema, kIntensityTopic, "cdr", qos, &intensity_);
        }
    }
    if (st)
        st = writer_.write_metadata({kSessionMetadata,
                                     {{"library", "lirex 1.4.0"},
                                      {"compression", std::string(mcap::compression_name(options.compression))},
                                      {"derived", options.derived ? "true" : "false"},
                                      {"frame_id", options.frame_id}}});
    if (!st)
        (void)writer_.close();
    return st;
}

mcap::Status RecordingFile::write_settings(const SettingsMessage& settings)
{
    encode(settings, buffer_);
    const uint64_t t = log_time_of(settings.realtime_ns);
    return writer_.write_message(settings_, settings_sequence_++, t, t, buffer_.data(), buffer_.size());
}

mcap::Status RecordingFile::write_raw(const RawFrameMessage& frame)
{
    // The raw bytes go from the frame into the chunk in one copy.
    encode_head(frame, buffer_);
    const uint64_t t = log_time_of(frame.realtime_ns);
    return writer_.write_message(raw_, static_cast<uint32_t>(frame.sequence), t, t, buffer_.data(), buffer_.size(),
                                 frame.data, frame.size);
}

mcap::Status RecordingFile::write_derived(const RawFrameMessage& frame, const bus::BusFrame& derived)
{
    if (!options_.derived)
        return mcap::Status::error("recording opened without derived messages");
    if (!derived.consistent())
        return mcap::Status::error("derived frame buffers do not match its size");
    const uint64_t t = log_time_of(frame.realtime_ns);
    const auto seq = static_cast<uint32_t>(frame.sequence);
    std::vector<uint8_t> bytes = bus::cdr_of(bus::point_cloud_of(derived, options_.frame_id));
    mcap::Status st = writer_.write_message(points_, seq, t, t, bytes.data(), bytes.size());
    if (st) {
        bytes = bus::cdr_of(bus::depth_image_of(derived, options_.frame_id, depth_scratch_));
        st = writer_.write_message(depth_, seq, t, t, bytes.data(), bytes.size());
    }
    if (st) {
        bytes = bus::cdr_of(bus::intensity_image_of(derived, options_.frame_id));
        st = writer_.write_message(intensity_, seq, t, t, bytes.data(), bytes.size());
    }
    return st;
}

mcap::Status RecordingFile::finish(const RecordingTotals& totals)
{
    mcap::Status st = writer_.write_metadata({kTotalsMetadata,
                                              {{"frames", std::to_string(totals.frames)},
                                               {"dropped_by_recorder", std::to_string(totals.dropped_by_recorder)},
                                               {"dropped_by_host", std::to_string(totals.dropped_by_host)},
                                               {"sequence_gaps", std::to_string(totals.sequence_gaps)}}});
    mcap::Status closed = writer_.close();
    return st ? closed : st;
}

}  // namespace lirex::record
