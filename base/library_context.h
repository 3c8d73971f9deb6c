#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace krel::toflib {
class TofFramePipeline;
class TofDepthCorrection;
}  // namespace krel::toflib

struct ConnectionRecord;

// The one library context; its address is the library handle. Created by
// Lirex_OpenLibrary, destroyed by Lirex_CloseLibrary. The connection table
// and the sequence counter are guarded by the global lock (base/sync_object.h).
struct CLibraryContext {
    // In opening order. ConnectionRecord is complete (api/connections.h)
    // wherever a context is created or destroyed.
    std::vector<std::unique_ptr<ConnectionRecord>> connections;
    // Connections that lost their link and were opened anew under their key
    // before the application closed them; kept so their handles stay
    // distinct from every live one until they are closed.
    std::vector<std::unique_ptr<ConnectionRecord>> endedConnections;
    uint8_t sequence = 0;                        // LRCP sequence: 0 after open, then 1..63
    krel::toflib::TofFramePipeline* pipeline = nullptr;
    krel::toflib::TofDepthCorrection* depthCorrection = nullptr;
};

// The process-wide context pointer. Whether the library is open is read
// without the lock, as a plain atomic load.
extern std::atomic<CLibraryContext*> g_libraryContext;

inline CLibraryContext* LibraryContext()
{
    return g_libraryContext.load(std::memory_order_acquire);
}
