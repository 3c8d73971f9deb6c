#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/toflib.h"

// What a recording holds, as ROS 2 messages in CDR so that generic tools
// decode them from the schemas the file carries:
//   /lirex/raw       lirex_msgs/msg/RawFrame: every raw frame byte for byte,
//                    with its sequence number, capture stamps and layout;
//   /lirex/settings  lirex_msgs/msg/Settings: the module's settings, the
//                    calibration block and the stream format, at the start
//                    and after every change;
//   /tf_static       tf2_msgs/msg/TFMessage: the static transforms between
//                    the module's frames (bus/ros2_frames.h), at the start;
//   and with derived output the data bus's messages: /lirex/points
//   (sensor_msgs/msg/PointCloud2, in the reference-plane frame),
//   /lirex/depth/image_raw (16UC1 depth along the viewing axis),
//   /lirex/range/image_raw (16UC1, the module's range channel) and
//   /lirex/intensity/image_raw (mono16), the images in the optical frame.
// Message log times are the frames' capture times on CLOCK_REALTIME in
// nanoseconds.
namespace lirex::record {

inline constexpr const char* kRawTopic = "/lirex/raw";
inline constexpr const char* kSettingsTopic = "/lirex/settings";
inline constexpr const char* kPointsTopic = "/lirex/points";
inline constexpr const char* kDepthTopic = "/lirex/depth/image_raw";
inline constexpr const char* kRangeTopic = "/lirex/range/image_raw";
inline constexpr const char* kTfStaticTopic = "/tf_static";
inline constexpr const char* kIntensityTopic = "/lirex/intensity/image_raw";

inline constexpr const char* kRawFrameType = "lirex_msgs/msg/RawFrame";
inline constexpr const char* kSettingsType = "lirex_msgs/msg/Settings";
inline constexpr const char* kPointCloud2Type = "sensor_msgs/msg/PointCloud2";
inline constexpr const char* kImageType = "sensor_msgs/msg/Image";
inline constexpr const char* kTFMessageType = "tf2_msgs/msg/TFMessage";
inline constexpr const char* kDefaultFrameId = "lirex_link";

// The ros2msg definition of a type above (with its dependencies, as ROS 2
// bags store them); empty for any other name.
std::string_view schema_text(std::string_view type);

struct RawFrameMessage {
    std::string frame_id = kDefaultFrameId;
    uint64_t sequence = 0;
    int64_t monotonic_ns = 0;
    int64_t realtime_ns = 0;
    uint64_t dropped_before = 0;
    uint32_t data_format = 0;
    uint32_t channels = 0;
    Lirex_PulsingInfo layout{};
    // The raw bytes; in place in the message buffer after decoding.
    const uint8_t* data = nullptr;
    size_t size = 0;
};

struct SettingsMessage {
    std::string frame_id = kDefaultFrameId;
    int64_t realtime_ns = 0;
    std::string reason;  // "start" or what changed
    // Read over the control link; false when the recording had none, and
    // then only the pipeline's state below is known.
    bool module_settings = false;
    uint32_t sensing_state = 0;
    uint32_t data_interface = 0;
    Lirex_TofPulsingConfig pulsing{};
    uint32_t fall = 0;
    uint32_t rise = 0;
    uint32_t dout_b_scale = 0;
    // The pipeline's state that every conversion depends on.
    uint32_t data_format = 0;
    Lirex_PulsingInfo layout{};
    bool host_interleave = false;
    std::vector<toflib_stream_format> stream_formats;
    int32_t stream_format_index = -1;  // -1: not known
    std::vector<uint8_t> calibration;
};

void encode(const RawFrameMessage& m, std::vector<uint8_t>& out);
// Every field of the message but the raw bytes, which follow it as they
// are: encode() is this and the bytes, so that a writer can take the bytes
// from where they are without copying them into the message first.
void encode_head(const RawFrameMessage& m, std::vector<uint8_t>& out);
void encode(const SettingsMessage& m, std::vector<uint8_t>& out);
// False for bytes that are not such a message (short, wrong encapsulation).
bool decode(const uint8_t* data, size_t size, RawFrameMessage& m);
bool decode(const uint8_t* data, size_t size, SettingsMessage& m);

}  // namespace lirex::record
