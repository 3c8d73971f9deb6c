#include "comm/CThreadObject.h"

#include <pthread.h>
#include <sched.h>

#include <system_error>

#include "base/trace.h"
#include "lirex/lirex.h"
#include "platform/time_limits.h"

CThreadObject::~CThreadObject()
{
    if (m_Thread.joinable()) {
        CloseThread();
    }
}

int32_t CThreadObject::StartThread(Callback callback, void* userData)
{
    if (m_Thread.joinable() || callback == nullptr) {
        return LIREX_RC_FAILURE;
    }
    m_Callback = callback;
    m_UserData = userData;
    {
        std::lock_guard lock(m_EndMutex);
        m_Ended = false;
    }
    // Set before the thread exists, so its first test sees it.
    m_Running = true;
    try {
        m_Thread = std::thread(&CThreadObject::Body, this);
    } catch (const std::system_error&) {
        m_Running = false;
        m_Callback = nullptr;
        m_UserData = nullptr;
        return LIREX_RC_FAILURE;
    }
    RaisePriority(m_Thread);
    return LIREX_RC_SUCCESS;
}

void CThreadObject::RaisePriority(std::thread& thread)
{
    // The reader must keep up with the link: the lowest real-time priority
    // puts it ahead of every ordinary thread without starving other
    // real-time work. Without the privilege (EPERM) it runs at normal
    // priority, which only costs latency.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    (void)pthread_setschedparam(thread.native_handle(), SCHED_RR, &param);
}

void CThreadObject::Body()
{
    while (m_Running.load() && m_Callback != nullptr) {
        if (!m_Callback(m_UserData)) {
            break;
        }
    }
    std::lock_guard lock(m_EndMutex);
    m_Ended = true;
    m_EndCond.notify_all();
}

int32_t CThreadObject::CloseThread(const std::function<void()>& forceStop)
{
    if (!m_Thread.joinable()) {
        return kNoThread;
    }
    if (m_Thread.get_id() == std::this_thread::get_id()) {
        // A thread cannot wait for its own end.
        return LIREX_RC_FAILURE;
    }
    int32_t result = LIREX_RC_SUCCESS;
    m_Running = false;
    {
        std::unique_lock lock(m_EndMutex);
        const auto limit = lirex::limits::ms(lirex::limits::time_limits().reader_stop_ms);
        const bool ended = m_EndCond.wait_for(lock, limit, [this] { return m_Ended; });
        if (!ended) {
            result = LIREX_RC_TIMEOUT;
        }
    }
    if (result == LIREX_RC_TIMEOUT) {
        // No forced end exists: make the blocked call return instead, then
        // wait for the thread for as long as that takes.
        if (forceStop) {
            forceStop();
        }
        TraceHook("<INFO> %s :Read Thread termination Timeout\n", "CThreadObject::CloseThread");
    }
    m_Thread.join();
    m_Callback = nullptr;
    m_UserData = nullptr;
    return result;
}
