// What makes a recording a ROS 2 bag beyond its messages: the static
// transforms of the module's frames, so that a replayed cloud can be
// placed, and the rosbag2 metadata record.
#include "bus/ros2_cdr.h"
#include "bus/ros2_frames.h"
#include "record/bag_metadata.h"
#include "record/recording_file.h"

namespace lirex::record {

mcap::Status RecordingFile::write_static_transforms(int64_t ns)
{
    if (transforms_written_)
        return {};
    transforms_written_ = true;
    const bus::TFMessage transforms =
        bus::static_transforms(bus::frame_ids_for_body(options_.frame_id), std::nullopt, bus::time_of(ns));
    const std::vector<uint8_t> bytes = bus::cdr_of(transforms);
    const uint64_t t = ns > 0 ? static_cast<uint64_t>(ns) : 0;
    return writer_.write_message(tf_static_, 0, t, t, bytes.data(), bytes.size());
}

mcap::Status RecordingFile::write_bag_metadata()
{
    const mcap::Statistics& stats = writer_.statistics();
    BagSummary bag;
    bag.file_name = file_name_;
    bag.start_ns = stats.message_start_time;
    bag.end_ns = stats.message_end_time;
    bag.message_count = stats.message_count;
    for (const auto& [id, topic] : bag_topics_) {
        BagTopic t = topic;
        const auto count = stats.channel_message_counts.find(id);
        t.message_count = count == stats.channel_message_counts.end() ? 0 : count->second;
        bag.topics.push_back(std::move(t));
    }
    return writer_.write_metadata({kBagMetadataName, {{kBagMetadataKey, bag_metadata_yaml(bag)}}});
}

}  // namespace lirex::record
