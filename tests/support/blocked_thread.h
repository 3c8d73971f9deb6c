#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace lirex::test {

// The kernel's id of the calling thread.
inline pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until the thread whose id `tid` receives (0 until the thread has
// stored it) sleeps in the kernel, as a thread blocked in a read or a poll
// does: state S in its stat line. False when that does not happen within
// the limit. Lets a test act on a blocked call without guessing how long
// the thread needs to get there.
inline bool thread_blocks_soon(const std::atomic<pid_t>& tid,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const pid_t id = tid.load(); id != 0) {
            std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
            const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t end = text.rfind(')');
            if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S')
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the poll of the thread's state, bounded above
    }
    return false;
}

}  // namespace lirex::test
