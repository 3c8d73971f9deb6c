#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace krel::toflib {
class TofFramePipeline;
}  // namespace krel::toflib

struct ConnectionRecord;

// The one library context; its address is the library handle. Created by
// Lirex_OpenLibrary, destroyed by Lirex_CloseLibrary. Every field is guarded
// by the global lock (base/sync_object.h).
struct CLibraryContext {
    std::vector<ConnectionRecord*> connections;  // owned, in opening order
    uint8_t sequence = 0;                        // LRCP sequence: 0 after open, then 1..63
    // Shared with the exports that use it: each copies it under the global
    // lock and keeps it until it returns, so a close drops only the
    // context's own reference. The pipeline owns the depth-correction object.
    std::shared_ptr<krel::toflib::TofFramePipeline> pipeline;
};

// The process-wide context pointer. Whether the library is open is read
// without the lock, as a plain atomic load; the fields behind it only
// under the lock.
extern std::atomic<CLibraryContext*> g_libraryContext;

inline CLibraryContext* LibraryContext()
{
    return g_libraryContext.load(std::memory_order_acquire);
}
