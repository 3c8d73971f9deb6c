#include "sim/serial/stream_face.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "lirex/lirex.h"
#include "platform/time_limits.h"

namespace lirex::sim {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr auto kDrainPoll = std::chrono::milliseconds(5);
constexpr auto kDrainLimit = std::chrono::milliseconds(1000);

bool set_non_blocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// Writes replies to the stream, waiting for room at most the serial write
// limit; a stop ends the wait at once.
class StreamFace::Sink final : public ByteSink {
public:
    Sink(int stream, int stopEvent) : m_stream(stream), m_stopEvent(stopEvent) {}

    void send(std::span<const uint8_t> bytes) override
    {
        const auto deadline = std::chrono::steady_clock::now() + limits::ms(limits::time_limits().serial_write_ms);
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = WriteSome(bytes.data() + written, bytes.size() - written);
            if (n > 0) {
                written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                return;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;
            }
            std::array<pollfd, 2> fds{{{m_stream, POLLOUT, 0}, {m_stopEvent, POLLIN, 0}}};
            const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return;
            }
        }
    }

private:
    // A socket whose peer has gone would raise SIGPIPE on write() and end
    // the whole process; send() without the signal reports EPIPE instead.
    ssize_t WriteSome(const uint8_t* data, size_t size)
    {
        if (m_isSocket) {
            const ssize_t n = ::send(m_stream, data, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != ENOTSOCK) {
                return n;
            }
            m_isSocket = false;
        }
        return ::write(m_stream, data, size);
    }

    int m_stream;
    bool m_isSocket = true;
    int m_stopEvent;
};

std::unique_ptr<StreamFace> StreamFace::start(UniqueFd stream, UniqueFd keepOpen, int32_t* rc)
{
    *rc = LIREX_RC_FAILURE;
    if (!stream.valid() || !set_non_blocking(stream.get())) {
        return nullptr;
    }
    UniqueFd stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent.valid()) {
        return nullptr;
    }
    std::unique_ptr<StreamFace> face(new StreamFace(std::move(stream), std::move(keepOpen), std::move(stopEvent)));
    try {
        face->m_thread = std::thread([f = face.get()] { f->serve(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    *rc = LIREX_RC_SUCCESS;
    return face;
}

StreamFace::StreamFace(UniqueFd stream, UniqueFd keepOpen, UniqueFd stopEvent)
    : m_stream(std::move(stream)),
      m_keepOpen(std::move(keepOpen)),
      m_stopEvent(std::move(stopEvent)),
      m_sink(std::make_unique<Sink>(m_stream.get(), m_stopEvent.get())),
      m_session(std::make_unique<ModuleSession>(*m_sink))
{
}

StreamFace::~StreamFace() { stop(); }

void StreamFace::stop()
{
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_stopEvent.get(), &one, sizeof one);
        // Ends pauses and delayed replies that a write of the service
        // thread may be waiting on.
        m_session->stop();
        m_thread.join();
    }
    close_link();
}

void StreamFace::serve()
{
    std::array<uint8_t, kReadChunk> buffer{};
    std::array<pollfd, 2> fds{{{m_stream.get(), POLLIN, 0}, {m_stopEvent.get(), POLLIN, 0}}};
    bool linkLost = false;
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[1].revents != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const ssize_t n = ::read(m_stream.get(), buffer.data(), buffer.size());
            if (n > 0) {
                if (m_session->feed(std::span(buffer.data(), static_cast<size_t>(n))) == SessionState::LinkLost) {
                    linkLost = true;
                    break;
                }
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            break;  // end of stream or a failed read
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            break;
        }
    }
    m_serving.store(false);
    if (linkLost) {
        // Hang up now, not when the face is stopped: the host is to see the
        // link drop right after the reply.
        drain_before_hang_up();
        close_link();
    }
}

// A pty's hang-up discards what the slave has not read yet, the last reply
// among it. Our own slave end tells whether anything is still unread: its
// poll also moves bytes still in flight from the master into the slave's
// input, so a reply just written is counted too.
void StreamFace::drain_before_hang_up()
{
    if (!m_keepOpen.valid()) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    for (;;) {
        pollfd unread{m_keepOpen.get(), POLLIN, 0};
        if (::poll(&unread, 1, 0) != 1 || (unread.revents & POLLIN) == 0 ||
            std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        pollfd stop{m_stopEvent.get(), POLLIN, 0};
        if (::poll(&stop, 1, static_cast<int>(kDrainPoll.count())) != 0) {
            return;
        }
    }
}

void StreamFace::close_link()
{
    m_session->stop();
    m_stream.reset();
    m_keepOpen.reset();
}

}  // namespace lirex::sim
