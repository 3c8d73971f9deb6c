#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace krel::toflib {
class TofFramePipeline;
}  // namespace krel::toflib

struct ConnectionRecord;

// The one library context; its address is the library handle. Created by
// Lirex_OpenLibrary, destroyed by Lirex_CloseLibrary. Every field is guarded
// by the global lock (base/sync_object.h).
struct CLibraryContext {
    // In opening order. ConnectionRecord is complete (api/connections.h)
    // wherever a context is created or destroyed.
    std::vector<std::unique_ptr<ConnectionRecord>> connections;
    // Connections that lost their link and were opened anew under their key
    // before the application closed them; kept so their handles stay
    // distinct from every live one until they are closed.
    std::vector<std::unique_ptr<ConnectionRecord>> endedConnections;
    uint8_t sequence = 0;  // LRCP sequence: 0 after open, then 1..63
};

// The process-wide context pointer. Whether the library is open is read
// without the lock, as a plain atomic load; the fields behind it only
// under the lock.
extern std::atomic<CLibraryContext*> g_libraryContext;

inline CLibraryContext* LibraryContext()
{
    return g_libraryContext.load(std::memory_order_acquire);
}

// The frame pipeline of the open library, set by Lirex_Frame_Open and
// taken out by Lirex_Frame_Close. Shared with the exports that use it: each
// copies it and keeps its copy until it returns, so a close drops only the
// library's own reference. The slot has its own small lock instead of the
// global lock, because a close that holds the global lock waits for
// threads (a capture thread asking for the queue length) that reach the
// pipeline's exports.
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

PipelineSlot& LibraryPipeline();
