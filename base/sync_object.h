#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

// The process-wide global lock: the registry lock. It guards the library
// context (module/registry.h): the modules and the connection table. A
// command to a module holds only that module's own transaction lock, never
// this one; an export takes this lock only to find its module and copy a
// shared pointer to it.
//
// It stays recursive because KrLockSyncObject is the critical section of
// the system's own design, whose holder may take it again, and callers of
// these four functions may rely on that. The library itself no longer
// takes it twice: the frame pipeline reaches its module through the
// module's command channel, not through the exports.
//
// The lock object itself has static storage: "creating" and "destroying" it
// switch whether it is reachable, so a thread that races Lirex_CloseLibrary
// finds no lock (and gets -6) instead of touching freed memory.
struct CSyncObject {
    std::recursive_mutex lock;
    std::atomic<int> depth{0};  // how often the holder has taken it; `locked` is depth > 0
};

int32_t KrCreateSyncObject();
int32_t KrLockSyncObject();
int32_t KrUnlockSyncObject();
int32_t KrDestroySyncObj();

// True while a lock exists (between create and destroy).
bool SyncObjectExists();

// Takes the lock and returns it, or null (traced as KrLockSyncObject does)
// when no lock exists, also when it was destroyed while this thread waited
// for it. Release gives back exactly the object taken, even when the lock
// was destroyed while it was held.
CSyncObject* AcquireSyncObject();
void ReleaseSyncObject(CSyncObject* sync);

// Holds the global lock for a scope; `owns()` is false when no lock exists.
class GlobalLock {
public:
    GlobalLock() : sync_(AcquireSyncObject()) {}
    ~GlobalLock()
    {
        if (sync_ != nullptr) {
            ReleaseSyncObject(sync_);
        }
    }
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;
    bool owns() const { return sync_ != nullptr; }

private:
    CSyncObject* sync_;
};
