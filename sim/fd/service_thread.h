#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <thread>

#include "sim/serial/unique_fd.h"

namespace lirex::sim {

// The one service thread of a face, with the eventfd that tells it to stop:
// the thread polls stop_fd() beside its device and returns when it becomes
// readable. The owner stops it before tearing down what the thread uses.
class ServiceThread {
public:
    ServiceThread() : m_stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ServiceThread() { stop(); }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // False when the eventfd or the thread could not be made.
    bool start(std::function<void()> body) noexcept
    {
        if (!m_stopEvent.valid()) {
            return false;
        }
        try {
            m_thread = std::thread(std::move(body));
        } catch (...) {
            return false;
        }
        return true;
    }

    int stop_fd() const { return m_stopEvent.get(); }

    // Signals the thread and joins it. Idempotent; not from the thread.
    void stop()
    {
        if (m_thread.joinable()) {
            const uint64_t one = 1;
            (void)!::write(m_stopEvent.get(), &one, sizeof one);
            m_thread.join();
        }
    }

private:
    UniqueFd m_stopEvent;
    std::thread m_thread;
};

}  // namespace lirex::sim
