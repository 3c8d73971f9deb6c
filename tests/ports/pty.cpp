/*
 * Gives tests the master side of a pseudo-terminal pair, with blocking writes, reads under a time
 * limit, and a look at the line settings.
 */
#include "pty.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

Pty::Pty() : m_master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC))
{
    // The slave can be opened only after grantpt and unlockpt have run on the master.
    if (!m_master || ::grantpt(m_master.get()) != 0 || ::unlockpt(m_master.get()) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(m_master.get(), name, sizeof name) != 0) {
        throw std::runtime_error("no pseudo-terminal name");
    }
    m_slavePath = name;
}

void Pty::Write(const std::vector<uint8_t>& bytes) const
{
    size_t done = 0;
    // write may take just a part of the data, so the rest is sent in further rounds.
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            throw std::runtime_error("pty write failed");
        }
        done += static_cast<size_t>(n);
    }
}

std::vector<uint8_t> Pty::Read(size_t n, int timeoutMs) const
{
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
        // Worked out anew each round, so timeoutMs limits the whole call and not each wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd{m_master.get(), POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        uint8_t buf[4096];
        // Never takes more than was asked for; later bytes stay queued for the next Read.
        const ssize_t got = ::read(m_master.get(), buf, std::min(sizeof buf, n - out.size()));
        // Reading the master also fails once the slave is closed; the bytes gathered so far are
        // still returned.
        if (got <= 0) {
            break;
        }
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

LineState ReadLineState(int fd)
{
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        throw std::runtime_error("TCGETS2 failed");
    }
    return {tio.c_cflag, tio.c_iflag, tio.c_ospeed, tio.c_cflag & CBAUD};
}
