#pragma once

#include <unistd.h>

#include <utility>

namespace lirex::platform {

// Move-only owner of one file descriptor; -1 means none. Used by the link
// backends (hidraw nodes, eventfds, RFCOMM sockets).
class LinkFd {
public:
    LinkFd() = default;
    explicit LinkFd(int fd) : m_fd(fd) {}
    ~LinkFd() { reset(); }

    LinkFd(LinkFd&& other) noexcept : m_fd(other.release()) {}
    LinkFd& operator=(LinkFd&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    LinkFd(const LinkFd&) = delete;
    LinkFd& operator=(const LinkFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }

    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1)
    {
        const int old = std::exchange(m_fd, fd);
        if (old >= 0) {
            ::close(old);
        }
    }

private:
    int m_fd = -1;
};

}  // namespace lirex::platform
