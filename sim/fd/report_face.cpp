/*
 * A single service thread polls the report device beside a stop eventfd and feeds what it reads to
 * the module session. Replies leave through the sink, which cuts them into fixed-size reports and
 * writes them to the same descriptor. start() builds device, sink and session in that order and
 * launches the thread last, once everything it uses exists. stop() joins the thread first, because
 * the session and the descriptor are used here without a lock.
 */
#include "sim/fd/report_face.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "lirex/lirex.h"
#include "platform/time_limits.h"

namespace lirex::sim {

class ReportFace::Sink final : public ByteSink {
public:
    // Holds both descriptors as plain numbers without owning them, so the face must keep them open
    // for as long as the session may send.
    Sink(int device, int stopEvent, size_t reportBytes)
        : m_device(device), m_stopEvent(stopEvent), m_report(reportBytes) {}

    void send(std::span<const uint8_t> bytes) override
    {
        // With 64-byte reports, a 100-byte reply becomes one full report and one of 36 bytes plus
        // 28 zeros.
        for (size_t offset = 0; offset < bytes.size(); offset += m_report.size()) {
            const size_t chunk = std::min(m_report.size(), bytes.size() - offset);
            // The buffer is reused, so without the clearing a short last chunk would carry the
            // tail of the previous one.
            std::fill(m_report.begin(), m_report.end(), 0);
            std::memcpy(m_report.data(), bytes.data() + offset, chunk);
            if (!write_report()) {
                return;
            }
        }
    }

private:
    bool write_report()
    {
        // The limit starts anew for each report, so a reply of three reports may take up to three
        // times as long.
        const auto deadline =
            std::chrono::steady_clock::now() + limits::ms(limits::time_limits().hid_ms);
        for (;;) {
            const ssize_t n = ::write(m_device, m_report.data(), m_report.size());
            if (n == static_cast<ssize_t>(m_report.size())) {
                return true;
            }
            // A partial write cannot be continued, since the next write would begin a new report.
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast rounds down, so less than a millisecond counts as expired; a negative
            // timeout would make poll() wait forever.
            if (left.count() <= 0) {
                return false;
            }
            std::array<pollfd, 2> fds{{{m_device, POLLOUT, 0}, {m_stopEvent, POLLIN, 0}}};
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
                return false;
            }
            // The event is not consumed here, so serve() finds it still readable at its next poll.
            if (fds[1].revents) {
                return false;
            }
        }
    }

    int m_device;
    int m_stopEvent;
    std::vector<uint8_t> m_report;
};

std::unique_ptr<ReportFace> ReportFace::start(UniqueFd device, size_t reportBytes, int32_t* rc)
{
    int32_t ignored = 0;
    int32_t& result = rc ? *rc : ignored;
    result = LIREX_RC_INVALID_ARG;
    if (!device.valid() || reportBytes == 0 || reportBytes > 4096) {
        return nullptr;
    }
    result = LIREX_RC_FAILURE;
    const int flags = ::fcntl(device.get(), F_GETFL);
    if (flags < 0 || ::fcntl(device.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return nullptr;
    }
    std::unique_ptr<ReportFace> face(new ReportFace);
    face->m_device = std::move(device);
    face->m_reportBytes = reportBytes;
    face->m_sink = std::make_unique<Sink>(face->m_device.get(), face->m_service.stop_fd(), reportBytes);
    face->m_session = std::make_unique<ModuleSession>(*face->m_sink);
    // The thread borrows a raw pointer to the face; the destructor joins it before the members go.
    if (!face->m_service.start([f = face.get()] { f->serve(); })) {
        return nullptr;
    }
    result = LIREX_RC_SUCCESS;
    return face;
}

ReportFace::~ReportFace() { stop(); }

void ReportFace::stop()
{
    m_service.stop();
    if (m_session) {
        m_session->stop();
    }
    m_serving = false;
    m_device.reset();
}

void ReportFace::serve()
{
    std::vector<uint8_t> report(m_reportBytes);
    while (m_serving) {
        std::array<pollfd, 2> fds{{{m_device.get(), POLLIN, 0}, {m_service.stop_fd(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Leaves m_serving to stop(), which clears it after the join.
        if (fds[1].revents) {
            return;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            break;
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        const ssize_t n = ::read(m_device.get(), report.data(), report.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            break;
        }
        if (n > 0 && m_session->feed({report.data(), static_cast<size_t>(n)}) == SessionState::LinkLost) {
            // The link-loss fault: the module drops the link.
            m_session->stop();
            m_device.reset();
            break;
        }
    }
    m_serving = false;
}

}  // namespace lirex::sim
