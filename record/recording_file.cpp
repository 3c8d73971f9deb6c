/*
 * Lays out one MCAP file as a ROS 2 bag: open() registers schemas and channels and writes the
 * session metadata, the write methods add messages on those channels, and finish() adds the
 * closing metadata and closes the file. The channel ids taken in open() are what the later writes
 * use, so nothing can be written before it. The first settings or raw message also brings the
 * static transforms with it. Errors are passed on as a status, and a chain of steps stops at the
 * first one.
 */
#include "record/recording_file.h"

#include <map>

#include "bus/frame_messages.h"
#include "bus/ros2_cdr.h"
#include "record/bag_metadata.h"

namespace lirex::record {

namespace {

// Log times are unsigned, so a negative time would turn into one far in the future: -1 would
// become 18446744073709551615. Such times are logged as 0.
uint64_t log_time_of(int64_t realtime_ns) { return realtime_ns > 0 ? static_cast<uint64_t>(realtime_ns) : 0; }

}  // namespace

mcap::Status RecordingFile::channel(const char* type, const char* topic, uint16_t* id, const char* qos)
{
    // A reference into the map, so the id that add_schema() stores is remembered for the next
    // channel of the same type. The depth, range and intensity channels share one image schema
    // this way. 0 means not registered yet.
    uint16_t& schema = schemas_[type];
    if (schema == 0) {
        if (mcap::Status st = writer_.add_schema(type, "ros2msg", std::string(schema_text(type)), &schema); !st)
            return st;
    }
    mcap::Status st = writer_.add_channel(schema, topic, "cdr", {{"offered_qos_profiles", qos}}, id);
    // The message count starts at 0 and is filled in from the writer's statistics when the bag
    // metadata is written.
    if (st)
        bag_topics_.push_back({*id, {topic, type, qos, 0}});
    return st;
}

mcap::Status RecordingFile::open(const std::string& path, const RecordingOptions& options)
{
    options_ = options;
    mcap::WriterOptions wo;
    wo.compression = options.compression;
    wo.chunk_size = options.chunk_size;
    wo.profile = "ros2";
    wo.library = "lirex 1.4.0";
    // Schema ids belong to one file. Ids left from an earlier one would make channel() skip
    // add_schema(), and the new file would lack the schemas.
    schemas_.clear();
    transforms_written_ = false;
    bag_topics_.clear();
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, which keeps the whole path.
    // "/data/a.mcap" gives "a.mcap".
    file_name_ = path.substr(path.rfind('/') + 1);
    if (mcap::Status st = writer_.open(path, wo); !st)
        return st;
    mcap::Status st = channel(kRawFrameType, kRawTopic, &raw_);
    if (st)
        st = channel(kSettingsType, kSettingsTopic, &settings_);
    if (st)
        st = channel(kTFMessageType, kTfStaticTopic, &tf_static_, kLatchedQosProfiles);
    // Without options.derived these four channels do not exist in the file, which is why
    // write_derived() refuses to run then.
    if (st && options.derived) {
        st = channel(kPointCloud2Type, kPointsTopic, &points_);
        if (st)
            st = channel(kImageType, kDepthTopic, &depth_);
        if (st)
            st = channel(kImageType, kRangeTopic, &range_);
        if (st)
            st = channel(kImageType, kIntensityTopic, &intensity_);
    }
    if (st)
        st = writer_.write_metadata({kSessionMetadata,
                                     {{"library", "lirex 1.4.0"},
                                      {"compression", std::string(mcap::compression_name(options.compression))},
                                      {"derived", options.derived ? "true" : "false"},
                                      {"frame_id", options.frame_id}}});
    // The writer is already open here, so a failed setup closes it again. The close's own result
    // is dropped in favour of the error that led here.
    if (!st)
        (void)writer_.close();
    return st;
}

mcap::Status RecordingFile::write_settings(const SettingsMessage& settings)
{
    // Does nothing after the first call for a file, whichever of write_settings() and write_raw()
    // makes it, so the transforms precede both kinds of message.
    if (mcap::Status st = write_static_transforms(settings.realtime_ns); !st)
        return st;
    encode(settings, buffer_);
    const uint64_t t = log_time_of(settings.realtime_ns);
    return writer_.write_message(settings_, settings_sequence_++, t, t, buffer_.data(), buffer_.size());
}

mcap::Status RecordingFile::write_raw(const RawFrameMessage& frame)
{
    if (mcap::Status st = write_static_transforms(frame.realtime_ns); !st)
        return st;
    // The raw bytes go from the frame into the chunk in one copy.
    encode_head(frame, buffer_);
    const uint64_t t = log_time_of(frame.realtime_ns);
    // The record's sequence number has 32 bits and takes the low half of a longer one: 4294967296
    // is written as 0.
    return writer_.write_message(raw_, static_cast<uint32_t>(frame.sequence), t, t, buffer_.data(), buffer_.size(),
                                 frame.data, frame.size);
}

// Writes no static transforms itself, so a raw frame or settings message has to come first. A
// failure part way leaves the messages already written in the file.
mcap::Status RecordingFile::write_derived(const RawFrameMessage& frame, const bus::BusFrame& derived)
{
    if (!options_.derived)
        return mcap::Status::error("recording opened without derived messages");
    if (!derived.consistent())
        return mcap::Status::error("derived frame buffers do not match its size");
    // All four messages carry the raw frame's time and sequence number, so that they can be
    // matched with it.
    const uint64_t t = log_time_of(frame.realtime_ns);
    const auto seq = static_cast<uint32_t>(frame.sequence);
    const bus::FrameIds frames = bus::frame_ids_for_body(options_.frame_id);
    // The cloud is placed in the reference frame, the three images in the optical one.
    std::vector<uint8_t> bytes = bus::cdr_of(bus::point_cloud_of(derived, frames.reference));
    mcap::Status st = writer_.write_message(points_, seq, t, t, bytes.data(), bytes.size());
    if (st) {
        bytes = bus::cdr_of(bus::depth_image_of(derived, frames.optical, depth_scratch_));
        st = writer_.write_message(depth_, seq, t, t, bytes.data(), bytes.size());
    }
    if (st) {
        bytes = bus::cdr_of(bus::range_image_of(derived, frames.optical));
        st = writer_.write_message(range_, seq, t, t, bytes.data(), bytes.size());
    }
    if (st) {
        bytes = bus::cdr_of(bus::intensity_image_of(derived, frames.optical));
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
    // The bag metadata holds message counts and the time span from the writer's statistics, so it
    // must come after the last message and before the close.
    if (st)
        st = write_bag_metadata();
    // Closes even when the metadata failed, so the file does not stay open; the earlier error is
    // then the one returned.
    mcap::Status closed = writer_.close();
    return st ? closed : st;
}

}  // namespace lirex::record
