#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

namespace krel::toflib {

// One captured frame: exactly `size` bytes. A sample shorter than the frame
// leaves the rest zero; a longer one is cut to the frame.
class Frame {
public:
    Frame(uint64_t size, const uint8_t* sample, uint64_t sample_length)
        : size_(size), data_(std::make_unique_for_overwrite<uint8_t[]>(size))
    {
        const uint64_t copied = sample_length < size ? sample_length : size;
        if (copied != 0) {
            std::memcpy(data_.get(), sample, copied);
        }
        std::memset(data_.get() + copied, 0, size - copied);
    }

    uint64_t size() const { return size_; }
    const uint8_t* data() const { return data_.get(); }

private:
    uint64_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

}  // namespace krel::toflib
