#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "bus/bus_frame.h"

namespace lirex::bus {

// Frames whose buffers outlive them: a frame handed out returns here when
// its last holder lets go, and the next one reuses its buffers, so a
// stream of frames of one layout allocates and clears megabytes only for
// its first few. Holders may let go on any thread, also after the
// recycler's owner is gone (the frames keep the store alive).
class FrameRecycler {
public:
    FrameRecycler() : store_(std::make_shared<Store>()) {}

    // A frame with the buffers of one that came back, if any; its other
    // fields are the caller's to set.
    std::shared_ptr<BusFrame> make()
    {
        std::unique_ptr<BusFrame> frame = store_->take();
        if (!frame) {
            frame = std::make_unique<BusFrame>();
        }
        return std::shared_ptr<BusFrame>(frame.release(), [store = store_](BusFrame* f) {
            store->give_back(std::unique_ptr<BusFrame>(f));
        });
    }

private:
    // Frames a pump holds at once: one being filled, one in the mailbox,
    // one being written, one a caller kept.
    static constexpr size_t kKept = 4;

    class Store {
    public:
        std::unique_ptr<BusFrame> take()
        {
            std::lock_guard lock(mutex_);
            if (free_.empty()) {
                return nullptr;
            }
            std::unique_ptr<BusFrame> f = std::move(free_.back());
            free_.pop_back();
            return f;
        }
        void give_back(std::unique_ptr<BusFrame> f)
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < kKept) {
                free_.push_back(std::move(f));
            }
        }

    private:
        std::mutex mutex_;
        std::vector<std::unique_ptr<BusFrame>> free_;
    };

    std::shared_ptr<Store> store_;
};

}  // namespace lirex::bus
