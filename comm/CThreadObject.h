#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// Owns one worker thread that calls a callback while it is running. The
// owner starts it once and stops it with CloseThread, which bounds its
// wait; a thread is never detached, so it cannot outlive the objects it
// works on.
//
// StartThread and CloseThread are called by the owning thread only; the
// worker reads the running flag.
class CThreadObject {
public:
    // Called repeatedly while the thread runs; returning false ends the
    // thread (the work it loops over is finished).
    using Callback = bool (*)(void* userData);
    static constexpr int32_t kNoThread = -5;  // CloseThread without a thread

    CThreadObject() = default;
    ~CThreadObject();
    CThreadObject(const CThreadObject&) = delete;
    CThreadObject& operator=(const CThreadObject&) = delete;

    // 0, or -1 when a thread already exists or cannot be created.
    int32_t StartThread(Callback callback, void* userData);

    // Clears the running flag and waits up to the reader-stop limit for the
    // thread to end. When it does not, `forceStop` is run to make its
    // blocked call return and the thread is joined: the result is then -4.
    // 0 when it ended in time, -5 when there is no thread, -1 when called
    // from the thread itself.
    int32_t CloseThread(const std::function<void()>& forceStop = {});

    bool IsRunning() const { return m_Running.load(); }
    bool Exists() const { return m_Thread.joinable(); }

private:
    void Body();
    static void RaisePriority(std::thread& thread);

    std::thread m_Thread;
    std::atomic<bool> m_Running{false};
    Callback m_Callback = nullptr;
    void* m_UserData = nullptr;

    // std::thread has no timed join: the body reports its end here.
    std::mutex m_EndMutex;
    std::condition_variable m_EndCond;
    bool m_Ended = false;
};
