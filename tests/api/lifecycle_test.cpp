#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/exception_boundary.h"
#include "module/registry.h"
#include "base/sync_object.h"
#include "lirex/lirex.h"

namespace {

TEST(LibraryInfo, ReportsVersionWhileClosed)
{
    ASSERT_EQ(LibraryContext(), nullptr);
    Lirex_LibraryInfo info{9, 9, 9, 9};
    EXPECT_EQ(Lirex_GetLibraryInfo(&info), LIREX_RC_SUCCESS);
    EXPECT_EQ(info.major, 1);
    EXPECT_EQ(info.minor, 4);
    EXPECT_EQ(info.patch, 0);
    EXPECT_EQ(info.reserved, 0u);
    EXPECT_EQ(Lirex_GetLibraryInfo(nullptr), LIREX_RC_INVALID_ARG);
}

TEST(Lifecycle, OpenCloseAndTheOrderOfItsChecks)
{
    void* handle = nullptr;
    EXPECT_EQ(Lirex_CloseLibrary(&handle), LIREX_RC_NOT_INITIALIZED);
    EXPECT_EQ(Lirex_OpenLibrary(nullptr), LIREX_RC_INVALID_ARG);

    ASSERT_EQ(Lirex_OpenLibrary(&handle), LIREX_RC_SUCCESS);
    EXPECT_EQ(handle, LibraryContext());
    EXPECT_EQ(transport::DefaultLinks().Sequence(), 0);
    // The test for an open library comes before the argument test.
    EXPECT_EQ(Lirex_OpenLibrary(nullptr), LIREX_RC_ALREADY_OPEN);
    void* second = nullptr;
    EXPECT_EQ(Lirex_OpenLibrary(&second), LIREX_RC_ALREADY_OPEN);
    EXPECT_EQ(second, nullptr);

    // A null handle while open is refused and the library stays open.
    EXPECT_EQ(Lirex_CloseLibrary(nullptr), LIREX_RC_INVALID_ARG);
    EXPECT_NE(LibraryContext(), nullptr);

    const LIREX_RC closeRc = Lirex_CloseLibrary(handle);
    EXPECT_TRUE(closeRc == LIREX_RC_SUCCESS || closeRc == LIREX_RC_FAILURE) << closeRc;
    EXPECT_EQ(LibraryContext(), nullptr);
    EXPECT_FALSE(SyncObjectExists());

    // It can be opened again, with a fresh lock.
    ASSERT_EQ(Lirex_OpenLibrary(&handle), LIREX_RC_SUCCESS);
    EXPECT_TRUE(SyncObjectExists());
    Lirex_CloseLibrary(handle);
}

TEST(Lifecycle, CommandsNeedAnOpenLibrary)
{
    uint32_t value = 0;
    void* connection = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(Lirex_GetSensingState(connection, &value, 0), LIREX_RC_NOT_INITIALIZED);
    EXPECT_EQ(Lirex_CloseConnection(connection), LIREX_RC_NOT_INITIALIZED);
    Lirex_USBInfo usb{4, "1234"};
    EXPECT_EQ(Lirex_OpenConnectionUsb(connection, usb, &connection), LIREX_RC_NOT_INITIALIZED);
}

TEST(GlobalLock, OperationsWithoutALockAreRefused)
{
    ASSERT_FALSE(SyncObjectExists());
    EXPECT_EQ(KrLockSyncObject(), -6);
    EXPECT_EQ(KrUnlockSyncObject(), -6);
    EXPECT_EQ(KrDestroySyncObj(), -6);
}

TEST(GlobalLock, IsRecursiveAndDestroyReleasesTheHolder)
{
    ASSERT_EQ(KrCreateSyncObject(), 0);
    ASSERT_EQ(KrLockSyncObject(), 0);
    ASSERT_EQ(KrLockSyncObject(), 0);  // the holder may take it again
    ASSERT_EQ(KrUnlockSyncObject(), 0);
    // Destroy while still holding it once releases it.
    ASSERT_EQ(KrDestroySyncObj(), 0);
    ASSERT_EQ(KrCreateSyncObject(), 0);
    std::atomic<bool> taken{false};
    std::thread other([&] {
        taken = KrLockSyncObject() == 0;
        KrUnlockSyncObject();
    });
    other.join();
    EXPECT_TRUE(taken);
    KrDestroySyncObj();
}

// A close releases the global lock and then destroys it; a thread that
// took the lock in between still gives it back, so the next library's lock
// is free.
TEST(GlobalLock, AHolderGivesTheLockBackWhenItWasDestroyedMeanwhile)
{
    ASSERT_EQ(KrCreateSyncObject(), 0);
    std::promise<void> held;
    std::promise<void> destroyed;
    std::thread holder([&] {
        GlobalLock lock;
        held.set_value();
        destroyed.get_future().wait();
    });
    held.get_future().wait();
    ASSERT_EQ(KrDestroySyncObj(), 0);
    destroyed.set_value();
    holder.join();

    ASSERT_EQ(KrCreateSyncObject(), 0);
    std::atomic<bool> taken{false};
    std::thread next([&] {
        GlobalLock lock;
        taken = lock.owns();
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!taken && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(taken) << "the lock is still held by a thread that has ended";
    if (taken) {
        next.join();
    } else {
        next.detach();  // blocked on the lock, which has static storage
    }
    KrDestroySyncObj();
}

TEST(ExceptionBoundary, AnExceptionBecomesFourAndFreesTheLock)
{
    ASSERT_EQ(KrCreateSyncObject(), 0);
    const LIREX_RC rc = RunGuarded("Lirex_Test", []() -> LIREX_RC {
        GlobalLock lock;
        throw std::runtime_error("inside the body");
    });
    EXPECT_EQ(rc, LIREX_RC_EXCEPTION);
    std::atomic<bool> free{false};
    std::thread other([&] {
        // Another thread can take the lock at once: it was released.
        if (KrLockSyncObject() == 0) {
            free = true;
            KrUnlockSyncObject();
        }
    });
    other.join();
    EXPECT_TRUE(free);
    KrDestroySyncObj();
}

}  // namespace
