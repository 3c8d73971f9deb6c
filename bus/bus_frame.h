#pragma once

#include <cstdint>
#include <vector>

namespace lirex::bus {

// One frame as the bus publishes it: its identity and time, the metric
// organised cloud and the module's range and intensity channels, all in output order
// (lines x pulses, row-major).
struct BusFrame {
    uint64_t sequence = 0;
    int64_t monotonic_ns = 0;   // capture time, CLOCK_MONOTONIC
    int64_t realtime_ns = 0;    // the same instant, CLOCK_REALTIME: the messages' stamp
    uint64_t dropped_before = 0;  // frames the library's queue dropped before this one
    // When the library handed the frame over (CLOCK_MONOTONIC; 0 when the
    // source does not say) and when the pump left it for the publisher.
    int64_t taken_ns = 0;
    int64_t handed_ns = 0;
    uint32_t lines = 0;
    uint32_t pulses = 0;
    std::vector<float> xyzi;          // x, y, z in metres and intensity per pixel; NaN x/y/z invalid
    std::vector<uint16_t> range;      // the module's range channel per pixel (its units; 0: none)
    std::vector<uint16_t> intensity;  // the module's 16-bit intensity value per pixel

    size_t pixels() const { return size_t{lines} * pulses; }
    // Whether the buffers hold what lines x pulses promise: the points, the
    // two channel images, both.
    bool holds_points() const { return xyzi.size() == pixels() * 4; }
    bool holds_images() const { return range.size() == pixels() && intensity.size() == pixels(); }
    bool consistent() const { return holds_points() && holds_images(); }
    // Each part whole or left out (FrameContents): a frame made for sinks
    // that wanted only some of it.
    bool well_formed() const
    {
        return (holds_points() || xyzi.empty()) && (holds_images() || (range.empty() && intensity.empty()));
    }
};

// The parts of a frame a sink has a use for; a source may leave the others
// out (empty), sparing their conversion.
struct FrameContents {
    bool points = true;  // xyzi
    bool images = true;  // range and intensity
};

}  // namespace lirex::bus
