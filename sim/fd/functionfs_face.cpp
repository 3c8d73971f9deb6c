#include "sim/fd/functionfs_face.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "lirex/lirex.h"
#include "platform/time_limits.h"

namespace lirex::sim {
namespace {

constexpr size_t kReadBytes = 4096;  // a multiple of every bulk packet size

long io_setup(unsigned n, aio_context_t* ctx) { return ::syscall(SYS_io_setup, n, ctx); }
long io_destroy(aio_context_t ctx) { return ::syscall(SYS_io_destroy, ctx); }
long io_submit(aio_context_t ctx, long n, iocb** cbs) { return ::syscall(SYS_io_submit, ctx, n, cbs); }
long io_cancel(aio_context_t ctx, iocb* cb, io_event* ev) { return ::syscall(SYS_io_cancel, ctx, cb, ev); }
long io_getevents(aio_context_t ctx, long min, long max, io_event* evs, timespec* limit)
{
    return ::syscall(SYS_io_getevents, ctx, min, max, evs, limit);
}

timespec to_timespec(int ms) { return {ms / 1000, static_cast<long>(ms % 1000) * 1000000L}; }

void put_le16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_le32(std::vector<uint8_t>& out, uint32_t v)
{
    put_le16(out, static_cast<uint16_t>(v));
    put_le16(out, static_cast<uint16_t>(v >> 16));
}
void set_le32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One interface, class 0xff, endpoint 1 bulk IN and endpoint 2 bulk OUT,
// for full speed (64-byte packets) and high speed (512-byte packets). The
// kernel numbers the interface and endpoints within the gadget; ep1 and ep2
// follow the order here.
std::vector<uint8_t> descriptors()
{
    std::vector<uint8_t> out;
    put_le32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    put_le32(out, 0);  // length, set below
    put_le32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    put_le32(out, 3);
    put_le32(out, 3);
    for (uint16_t packet : {uint16_t(64), uint16_t(512)}) {
        out.insert(out.end(), {9, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_VENDOR_SPEC, 0, 0, 0});
        out.insert(out.end(), {7, USB_DT_ENDPOINT, 1 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK});
        put_le16(out, packet);
        out.push_back(0);
        out.insert(out.end(), {7, USB_DT_ENDPOINT, 2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK});
        put_le16(out, packet);
        out.push_back(0);
    }
    set_le32(out, 4, static_cast<uint32_t>(out.size()));
    return out;
}

std::vector<uint8_t> strings()
{
    std::vector<uint8_t> out;
    put_le32(out, FUNCTIONFS_STRINGS_MAGIC);
    put_le32(out, 16);
    put_le32(out, 0);  // no strings
    put_le32(out, 0);  // in no language
    return out;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes)
{
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

}  // namespace

// Two AIO contexts: one for the single pending OUT read, one for the reply
// writes, so a reply's bounded wait never reaps a read completion.
struct FunctionFsFace::Aio {
    aio_context_t read = 0;
    aio_context_t write = 0;
    iocb readCb{};
    std::array<uint8_t, kReadBytes> readBuffer{};

    ~Aio()
    {
        if (read) io_destroy(read);
        if (write) io_destroy(write);
    }
};

// Writes one reply to the IN endpoint and waits for the host to take it,
// at most the USB write limit; a reply the host does not take is cancelled.
class FunctionFsFace::Sink final : public ByteSink {
public:
    Sink(int in, aio_context_t ctx) : m_in(in), m_ctx(ctx) {}

    void send(std::span<const uint8_t> bytes) override
    {
        if (m_stuck || bytes.empty()) {
            return;
        }
        m_buffer.assign(bytes.begin(), bytes.end());
        iocb cb{};
        cb.aio_fildes = static_cast<uint32_t>(m_in);
        cb.aio_lio_opcode = IOCB_CMD_PWRITE;
        cb.aio_buf = reinterpret_cast<uintptr_t>(m_buffer.data());
        cb.aio_nbytes = m_buffer.size();
        iocb* list[1] = {&cb};
        if (io_submit(m_ctx, 1, list) != 1) {
            return;
        }
        io_event event{};
        timespec limit = to_timespec(limits::time_limits().usb_write_ms);
        if (io_getevents(m_ctx, 1, 1, &event, &limit) == 1) {
            return;
        }
        // Not taken in time: cancel, and reap the cancelled request so that
        // the buffer is free again.
        if (io_cancel(m_ctx, &cb, &event) == 0) {
            return;
        }
        timespec reap = to_timespec(1000);
        if (io_getevents(m_ctx, 1, 1, &event, &reap) != 1) {
            m_stuck = true;  // the kernel still owns m_buffer
        }
    }

private:
    int m_in;
    aio_context_t m_ctx;
    std::vector<uint8_t> m_buffer;
    bool m_stuck = false;
};

std::unique_ptr<FunctionFsFace> FunctionFsFace::start(const std::string& mountDir, int32_t* rc)
{
    int32_t ignored = 0;
    int32_t& result = rc ? *rc : ignored;
    result = LIREX_RC_FAILURE;
    std::unique_ptr<FunctionFsFace> face(new FunctionFsFace);
    face->m_ep0 = UniqueFd(::open((mountDir + "/ep0").c_str(), O_RDWR | O_CLOEXEC));
    if (!face->m_ep0.valid()) {
        result = LIREX_RC_INVALID_ARG;
        return nullptr;
    }
    if (!write_all(face->m_ep0.get(), descriptors()) || !write_all(face->m_ep0.get(), strings())) {
        return nullptr;
    }
    // The endpoint files exist once ep0 has taken the descriptors. Without
    // O_NONBLOCK a submission while the function is disabled (unbound, or
    // between a disable and the service thread reading that event) would
    // wait inside io_submit until the host enables it again.
    face->m_in = UniqueFd(::open((mountDir + "/ep1").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    face->m_out = UniqueFd(::open((mountDir + "/ep2").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    face->m_readDone = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int flags = ::fcntl(face->m_ep0.get(), F_GETFL);
    if (!face->m_in.valid() || !face->m_out.valid() || !face->m_readDone.valid() || flags < 0 ||
        ::fcntl(face->m_ep0.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return nullptr;
    }
    face->m_aio = std::make_unique<Aio>();
    if (io_setup(1, &face->m_aio->read) != 0 || io_setup(1, &face->m_aio->write) != 0) {
        return nullptr;
    }
    face->m_sink = std::make_unique<Sink>(face->m_in.get(), face->m_aio->write);
    face->m_session = std::make_unique<ModuleSession>(*face->m_sink);
    if (!face->m_service.start([f = face.get()] { f->serve(); })) {
        return nullptr;
    }
    result = LIREX_RC_SUCCESS;
    return face;
}

FunctionFsFace::~FunctionFsFace() { stop(); }

void FunctionFsFace::stop()
{
    m_service.stop();
    if (m_session) {
        m_session->stop();
    }
    if (m_aio && m_readPending) {
        io_event event{};
        if (io_cancel(m_aio->read, &m_aio->readCb, &event) != 0) {
            timespec reap = to_timespec(1000);
            io_getevents(m_aio->read, 1, 1, &event, &reap);
        }
        m_readPending = false;
    }
    m_serving = false;
    m_enabled = false;
    // io_destroy waits for whatever is still in flight before the buffers go.
    m_session.reset();
    m_sink.reset();
    m_aio.reset();
    m_in.reset();
    m_out.reset();
    m_ep0.reset();
}

bool FunctionFsFace::submit_read()
{
    iocb& cb = m_aio->readCb;
    cb = iocb{};
    cb.aio_fildes = static_cast<uint32_t>(m_out.get());
    cb.aio_lio_opcode = IOCB_CMD_PREAD;
    cb.aio_buf = reinterpret_cast<uintptr_t>(m_aio->readBuffer.data());
    cb.aio_nbytes = m_aio->readBuffer.size();
    cb.aio_flags = IOCB_FLAG_RESFD;
    cb.aio_resfd = static_cast<uint32_t>(m_readDone.get());
    iocb* list[1] = {&cb};
    m_readPending = io_submit(m_aio->read, 1, list) == 1;
    return m_readPending;
}

// Follows the function's life cycle. false when ep0 failed.
bool FunctionFsFace::handle_ep0()
{
    std::array<usb_functionfs_event, 4> events{};
    const ssize_t n = ::read(m_ep0.get(), events.data(), sizeof events);
    if (n < 0) {
        return errno == EAGAIN || errno == EINTR;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(usb_functionfs_event); ++i) {
        switch (events[i].type) {
        case FUNCTIONFS_ENABLE:
            m_enabled = true;
            if (!m_readPending) {
                submit_read();
            }
            break;
        case FUNCTIONFS_DISABLE:
        case FUNCTIONFS_UNBIND:
            // The pending read completes with an error; reading resumes on
            // the next enable.
            m_enabled = false;
            break;
        case FUNCTIONFS_SETUP: {
            // The interface has no requests of its own: FunctionFS stalls a
            // request that is answered in the wrong direction.
            const usb_ctrlrequest& setup = events[i].u.setup;
            if (setup.bRequestType & USB_DIR_IN) {
                (void)!::read(m_ep0.get(), nullptr, 0);
            } else {
                (void)!::write(m_ep0.get(), nullptr, 0);
            }
            break;
        }
        default:
            break;
        }
    }
    return true;
}

void FunctionFsFace::serve()
{
    while (m_serving) {
        std::array<pollfd, 3> fds{{{m_ep0.get(), POLLIN, 0},
                                   {m_readDone.get(), POLLIN, 0},
                                   {m_service.stop_fd(), POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[2].revents) {
            return;
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) {
            break;
        }
        if ((fds[0].revents & POLLIN) && !handle_ep0()) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t completions = 0;
            (void)!::read(m_readDone.get(), &completions, sizeof completions);
            io_event event{};
            timespec none{0, 0};
            if (io_getevents(m_aio->read, 1, 1, &event, &none) != 1) {
                continue;
            }
            m_readPending = false;
            if (event.res > 0) {
                const size_t got = static_cast<size_t>(event.res);
                if (m_session->feed({m_aio->readBuffer.data(), got}) == SessionState::LinkLost) {
                    // The link-loss fault: the module goes silent.
                    break;
                }
            }
            if (m_enabled) {
                submit_read();
            }
        }
    }
    m_serving = false;
}

}  // namespace lirex::sim
