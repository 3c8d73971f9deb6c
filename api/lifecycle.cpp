// Library lifecycle: open, close and the version record.

#include <memory>
#include <new>

#include "api/connections.h"
#include "base/exception_boundary.h"
#include "comm/transport_slots.h"
#include "base/sync_object.h"
#include "base/trace.h"
#include "lirex/lirex.h"

extern "C" LIREX_API LIREX_RC Lirex_OpenLibrary(void** libHandle)
{
    static const char* const kName = "Lirex_OpenLibrary";
    if (LibraryContext() != nullptr) {
        TraceHook("<ERROR> %s: Library already opened\n", kName);
        return LIREX_RC_ALREADY_OPEN;
    }
    if (libHandle == nullptr) {
        TraceHook("<ERROR> %s : Invalid parameter\n", kName);
        return LIREX_RC_INVALID_ARG;
    }
    const LIREX_RC rc = RunGuarded(kName, [&]() -> LIREX_RC {
        KrCreateSyncObject();
        if (!SyncObjectExists()) {
            TraceHook("<ERROR> %s: Error creating sync object\n", kName);
            return LIREX_RC_FAILURE;
        }
        GlobalLock lock;
        auto* context = new (std::nothrow) CLibraryContext();
        if (context == nullptr) {
            TraceHook("<ERROR> %s: Error allocating memory for library context\n", kName);
            return LIREX_RC_FAILURE;
        }
        transport::DefaultLinks().ResetSequence();
        g_libraryContext.store(context, std::memory_order_release);
        *libHandle = context;
        return LIREX_RC_SUCCESS;
    });
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    // The pipeline opens its own USB connection, which takes the lock
    // itself; a failure leaves the library open without a working pipeline.
    const LIREX_RC frameRc = Lirex_Frame_Open();
    if (frameRc != LIREX_RC_SUCCESS) {
        TraceHook("<ERROR> Lirex_Frame_Open: Error opening tofLib (%d)\n", frameRc);
    }
    return LIREX_RC_SUCCESS;
}

extern "C" LIREX_API LIREX_RC Lirex_CloseLibrary(void* libHandle)
{
    static const char* const kName = "Lirex_CloseLibrary";
    if (LibraryContext() == nullptr) {
        TraceHook("<ERROR> %s :Library not initialized\n", kName);
        return LIREX_RC_NOT_INITIALIZED;
    }
    if (libHandle == nullptr) {
        TraceHook("<ERROR> %s : Invalid parameter\n", kName);
        return LIREX_RC_INVALID_ARG;
    }
    return RunGuarded(kName, [&]() -> LIREX_RC {
        bool failed = false;
        {
            GlobalLock lock;
            CLibraryContext* context = LibraryContext();
            if (context == nullptr) {
                // Another thread closed it between the check and the lock.
                return LIREX_RC_NOT_INITIALIZED;
            }
            // A connection whose close fails stays in the table; walking by
            // index keeps going past it.
            size_t index = 0;
            while (index < context->connections.size()) {
                if (CloseConnectionAt(static_cast<int32_t>(index)) != LIREX_RC_SUCCESS) {
                    failed = true;
                    ++index;
                }
            }
            if (Lirex_Frame_Close() != LIREX_RC_SUCCESS) {
                failed = true;
            }
            // Modules opened by serial number go with the library; an
            // export still inside one keeps it until it returns.
            for (const auto& opened : context->modules) {
                static_cast<void>(opened->module->close());
            }
            context->modules.clear();
            context->connections.clear();
            g_libraryContext.store(nullptr, std::memory_order_release);
            delete context;
        }
        KrDestroySyncObj();
        return failed ? LIREX_RC_FAILURE : LIREX_RC_SUCCESS;
    });
}

// Reads no library state, so it works before Lirex_OpenLibrary too.
extern "C" LIREX_API LIREX_RC Lirex_GetLibraryInfo(Lirex_LibraryInfo* info)
{
    if (info == nullptr) {
        TraceHook("<ERROR> %s : Invalid parameter\n", "Lirex_GetLibraryInfo");
        return LIREX_RC_INVALID_ARG;
    }
    info->major = 1;
    info->minor = 4;
    info->patch = 0;
    info->reserved = 0;
    return LIREX_RC_SUCCESS;
}
