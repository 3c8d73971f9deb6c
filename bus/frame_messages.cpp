/*
 * Builds ROS 2 messages over a frame's buffers without copying pixels; only the depth image is
 * computed, into the caller's scratch vector. The three images share one layout helper and differ
 * in encoding and source values.
 */
#include "bus/frame_messages.h"

#include <cmath>
#include <span>

namespace lirex::bus {
namespace {

Header header_of(const BusFrame& frame, const std::string& frame_id)
{
    return {time_of(frame.realtime_ns), frame_id};
}

template <typename T>
std::span<const uint8_t> bytes_of(const std::vector<T>& v)
{
    return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

constexpr uint8_t kFloat32 = static_cast<uint8_t>(PointFieldType::Float32);

// A 16-bit image of one value per pixel, organised like the frame.
Image channel_image_of(const BusFrame& frame, const std::string& frame_id, const char* encoding,
                       const std::vector<uint16_t>& values)
{
    Image m;
    m.header = header_of(frame, frame_id);
    m.height = frame.lines;
    m.width = frame.pulses;
    m.encoding = encoding;
    // Bytes per row, two for each 16-bit pixel: 240 pulses give 480.
    m.step = 2 * frame.pulses;
    m.data = bytes_of(values);
    return m;
}

}  // namespace

PointCloud2 point_cloud_of(const BusFrame& frame, const std::string& frame_id)
{
    PointCloud2 m;
    m.header = header_of(frame, frame_id);
    m.height = frame.lines;
    m.width = frame.pulses;
    m.fields = {{"x", 0, kFloat32, 1}, {"y", 4, kFloat32, 1}, {"z", 8, kFloat32, 1}, {"intensity", 12, kFloat32, 1}};
    m.is_bigendian = false;
    // Four packed floats per pixel, matching the field offsets above and the order in xyzi; these
    // have to change together.
    m.point_step = 16;
    m.row_step = 16 * frame.pulses;
    m.data = bytes_of(frame.xyzi);
    m.is_dense = false;
    return m;
}

Image depth_image_of(const BusFrame& frame, const std::string& frame_id, std::vector<uint16_t>& scratch)
{
    const size_t pixels = frame.pixels();
    scratch.assign(pixels, 0);
    // A frame made without points ends the loop at once, and the image stays all zeros at full
    // size.
    for (size_t i = 0; i < pixels && i * 4 + 2 < frame.xyzi.size(); ++i) {
        scratch[i] = depth_mm_of(frame.xyzi[i * 4 + 2]);
    }
    return channel_image_of(frame, frame_id, "16UC1", scratch);
}

uint16_t depth_mm_of(float reference_z)
{
    // A point 0.25 m below the module gives 250. The bounds keep the rounded result within 1 to
    // 65535: 0.5 becomes 1, while 65535.5 would round to 65536 and not fit.
    const float depth_mm = (static_cast<float>(kModuleAboveReferencePlane) - reference_z) * 1000.0f;
    // NaN fails both comparisons and lands on 0 with the negatives.
    return depth_mm >= 0.5f && depth_mm < 65535.5f ? static_cast<uint16_t>(std::lround(depth_mm)) : 0;
}

Image range_image_of(const BusFrame& frame, const std::string& frame_id)
{
    return channel_image_of(frame, frame_id, "16UC1", frame.range);
}

Image intensity_image_of(const BusFrame& frame, const std::string& frame_id)
{
    return channel_image_of(frame, frame_id, "mono16", frame.intensity);
}

}  // namespace lirex::bus
