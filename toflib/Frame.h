#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/capture_backend.h"

namespace krel::toflib {

// One captured frame: exactly `size` bytes. A sample shorter than the frame
// leaves the rest zero; a longer one is cut to the frame. It keeps the
// capture's stamp, how many bytes the bridge delivered, and (once taken from
// the queue) how many frames the queue dropped since the frame taken before.
class Frame {
public:
    Frame(uint64_t size, const uint8_t* sample, uint64_t sample_length,
          const lirex::platform::FrameStamp& stamp = {})
        : size_(size),
          sample_length_(sample_length),
          stamp_(stamp),
          data_(std::make_unique_for_overwrite<uint8_t[]>(size))
    {
        const uint64_t copied = sample_length < size ? sample_length : size;
        if (copied != 0) {
            std::memcpy(data_.get(), sample, copied);
        }
        std::memset(data_.get() + copied, 0, size - copied);
    }

    uint64_t size() const { return size_; }
    const uint8_t* data() const { return data_.get(); }
    uint64_t sample_length() const { return sample_length_; }
    const lirex::platform::FrameStamp& stamp() const { return stamp_; }
    uint64_t dropped_before() const { return dropped_before_; }
    void set_dropped_before(uint64_t count) { dropped_before_ = count; }

private:
    uint64_t size_;
    uint64_t sample_length_;
    lirex::platform::FrameStamp stamp_;
    uint64_t dropped_before_ = 0;
    std::unique_ptr<uint8_t[]> data_;
};

}  // namespace krel::toflib
