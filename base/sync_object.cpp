/*
 * Provides the global lock and the pointer that tells whether it exists. Creating publishes a
 * static object, locking and unlocking work through the pointer and keep a depth count, and
 * destroying withdraws the pointer. Without a published object, locking fails with null or -6.
 * Each successful lock needs one matching release on the same thread.
 */
#include "base/sync_object.h"

#include "base/trace.h"

namespace {

// Static storage, so a thread still waiting on the lock when the pointer is withdrawn waits on a
// live object.
CSyncObject g_syncStorage;
std::atomic<CSyncObject*> g_pSyncObject{nullptr};

}  // namespace

int32_t KrCreateSyncObject()
{
    try {
        g_pSyncObject.store(&g_syncStorage, std::memory_order_release);
        return 0;
    } catch (...) {
        return -1;
    }
}

CSyncObject* AcquireSyncObject()
{
    CSyncObject* sync = g_pSyncObject.load(std::memory_order_acquire);
    if (sync != nullptr) {
        sync->lock.lock();
        // A close may have destroyed the lock while this thread waited.
        if (g_pSyncObject.load(std::memory_order_acquire) == sync) {
            sync->depth.fetch_add(1, std::memory_order_relaxed);
            return sync;
        }
        sync->lock.unlock();
    }
    TraceHook("<ERROR> %s:Invalid parameter\n", "KrLockSyncObject");
    return nullptr;
}

void ReleaseSyncObject(CSyncObject* sync)
{
    // Lowered while the lock is still held, so the count changes before another thread can enter.
    sync->depth.fetch_sub(1, std::memory_order_relaxed);
    sync->lock.unlock();
}

int32_t KrLockSyncObject()
{
    // The pointer is not handed out; the caller releases with KrUnlockSyncObject.
    return AcquireSyncObject() != nullptr ? 0 : -6;
}

int32_t KrUnlockSyncObject()
{
    CSyncObject* sync = g_pSyncObject.load(std::memory_order_acquire);
    if (sync == nullptr) {
        TraceHook("<ERROR> %s:Invalid parameter\n", "KrUnlockSyncObject");
        return -6;
    }
    sync->depth.fetch_sub(1, std::memory_order_relaxed);
    sync->lock.unlock();
    return 0;
}

int32_t KrDestroySyncObj()
{
    CSyncObject* sync = g_pSyncObject.load(std::memory_order_acquire);
    if (sync == nullptr) {
        TraceHook("<ERROR> %s:Invalid parameter\n", "KrDestroySyncObj");
        return -6;
    }
    // Called by the thread that just released it; a lock still held once
    // by this thread is released here, as the close path expects.
    if (sync->depth.load(std::memory_order_relaxed) > 0 && sync->lock.try_lock()) {
        // Undoes the try_lock; the second unlock gives up the hold this thread already had. If
        // another thread holds the lock, try_lock fails and that hold is left alone.
        sync->lock.unlock();
        sync->depth.fetch_sub(1, std::memory_order_relaxed);
        sync->lock.unlock();
    }
    g_pSyncObject.store(nullptr, std::memory_order_release);
    return 0;
}

bool SyncObjectExists()
{
    return g_pSyncObject.load(std::memory_order_acquire) != nullptr;
}
