#pragma once

#include <atomic>

// The library context: the registry of modules (module/registry.h). Its
// address is the library handle. The base layer holds only the pointer, so
// every layer can tell whether the library is open with a plain atomic
// load; what lies behind it belongs to the module layer.
struct CLibraryContext;

extern std::atomic<CLibraryContext*> g_libraryContext;

inline CLibraryContext* LibraryContext()
{
    return g_libraryContext.load(std::memory_order_acquire);
}
