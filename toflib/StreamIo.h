#pragma once

#include <cstdint>
#include <optional>

#include "toflib/Frame.h"

namespace krel::toflib {

// The streaming object's operations as the toflib_ interface drives them.
// Codes are TOFLIB_OK, TOFLIB_ERROR or TOFLIB_INVALID_STATE; connect and
// terminate return true on failure.
class StreamIo {
public:
    virtual ~StreamIo() = default;

    virtual void set_frame_size(uint64_t size) = 0;
    virtual uint64_t get_frame_size() = 0;
    virtual std::optional<Frame> take_latest_frame() = 0;
    virtual uint64_t get_queue_size() = 0;
    virtual uint64_t frame_offset() = 0;
    virtual bool connect() = 0;
    virtual uint8_t start() = 0;
    virtual uint8_t start_test() = 0;
    virtual uint8_t stop() = 0;
    virtual uint8_t clear_queue() = 0;
    virtual bool terminate() = 0;
    virtual bool on_streaming() = 0;
    virtual bool on_test() = 0;

protected:
    StreamIo() = default;
    StreamIo(const StreamIo&) = delete;
    StreamIo& operator=(const StreamIo&) = delete;
};

}  // namespace krel::toflib
