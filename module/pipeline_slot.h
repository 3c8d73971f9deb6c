#pragma once

#include <memory>
#include <mutex>

namespace krel::toflib {
class TofFramePipeline;
}  // namespace krel::toflib

// A module's frame pipeline. Shared with the exports that use it: each
// copies it and keeps its copy until it returns, so a close drops only the
// module's own reference. The slot has its own small lock instead of the
// global lock, because a close that holds the global lock waits for
// threads (a capture thread asking for the queue length) that reach the
// pipeline.
class PipelineSlot {
public:
    std::shared_ptr<krel::toflib::TofFramePipeline> get() const
    {
        std::lock_guard lock(mutex_);
        return pipeline_;
    }
    // Fills an empty slot; false (and nothing changed) when it holds one.
    bool set(std::shared_ptr<krel::toflib::TofFramePipeline> pipeline)
    {
        std::lock_guard lock(mutex_);
        if (pipeline_ != nullptr) {
            return false;
        }
        pipeline_ = std::move(pipeline);
        return true;
    }
    std::shared_ptr<krel::toflib::TofFramePipeline> take()
    {
        std::lock_guard lock(mutex_);
        return std::move(pipeline_);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<krel::toflib::TofFramePipeline> pipeline_;
};

// The default module's pipeline slot: set by Lirex_Frame_Open, taken out
// by Lirex_Frame_Close.
PipelineSlot& LibraryPipeline();
