#pragma once

// Stand-ins for the device-command and streaming exports, so the pipeline
// runs without a module. Each fake answers from one global state that a
// test sets up (FakeModuleScope resets it).

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "tof/control_link.h"
#include "tof/stream_library.h"

namespace krel::toflib::fake {

struct ModuleState {
    std::vector<uint8_t> calibration;
    uint32_t calibration_size_reported = 0;  // 0: the blob's own size
    LIREX_RC calibration_result = LIREX_RC_SUCCESS;
    Lirex_TofPulsingConfig pulsing{0, 360, 1, 1, 0, 0};
    LIREX_RC pulsing_result = LIREX_RC_SUCCESS;
    uint32_t data_format = 1;
    LIREX_RC format_result = LIREX_RC_SUCCESS;
    uint8_t spi_register = 0xFC;
    LIREX_RC peek_result = LIREX_RC_SUCCESS;
    LIREX_RC poke_result = LIREX_RC_SUCCESS;
    std::vector<uint8_t> pokes;
};

struct StreamState {
    int32_t create_result = TOFLIB_OK;
    int32_t connect_result = TOFLIB_OK;
    int32_t connection_type = 2;
    int32_t formats_result = TOFLIB_OK;
    std::vector<toflib_stream_format> formats;
    int32_t set_format_result = TOFLIB_OK;
    std::vector<uint8_t> selected;
    int32_t start_result = TOFLIB_OK, stop_result = TOFLIB_OK;
    int starts = 0, stops = 0;
    int32_t disconnect_result = TOFLIB_OK, destroy_result = TOFLIB_OK;
    int creates = 0, connects = 0, disconnects = 0, destroys = 0;
    int32_t set_frame_size_result = TOFLIB_OK;
    int64_t frame_size = 0;
    int32_t queue_size = 0;
    int32_t get_frame_result = TOFLIB_OK;
    // Frames go out in order; each copies its own length, as a queued frame
    // does. With none left the buffer is left alone.
    std::deque<std::vector<uint8_t>> frames;
    int frames_taken = 0;
    const void* guarded_buffer = nullptr;  // a buffer that must not see more than guarded_bytes
    size_t guarded_bytes = 0;
    bool overrun = false;
};

ModuleState& module();
StreamState& stream();
// The command channel the fakes answer on: a pipeline built on
// control_link() with this channel sends to the fake module.
const ControlLink& control_link();
void* channel();
const StreamLibrary& stream_library();
void reset();

// A frame of 16-bit values.
inline std::vector<uint8_t> frame_bytes(const std::vector<uint16_t>& values)
{
    std::vector<uint8_t> bytes(values.size() * 2);
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

}  // namespace krel::toflib::fake
