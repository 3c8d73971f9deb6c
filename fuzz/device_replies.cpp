// Every device command against a module that answers with fuzzed replies.
// The library is open; each input gets a fresh communication handler in
// the serial slot whose port answers every command written to it with the
// next reply of the input's script, so the command, its reply checks and
// its output decoding run as in the field, reader thread included.
//
// Input: command byte, eight argument bytes, then reply records:
//   control byte   bits 0-1 framing: 0 protocol 1, 1 protocol 2 (long
//                  header), 2 protocol 0, 3 the bytes raw, unframed
//                  bit 2  identifier bytes set to the command's
//                  bit 3  flags and sequence set to answer the command
//                  bit 4  ... as a NACK instead of an ACK
//                  bit 5  delivered in two reads
//                  bit 6  no answer at all
//                  bit 7  status byte (payload byte 3) cleared
//   length         two bytes, little-endian, taken modulo 4608
//   payload        that many bytes (fewer when the input ends)
// A command written after the script has run out gets no answer.
//
// Checks: no memory fault or leak; every output buffer is written only
// within its stated size (the buffers are heap blocks of exactly that
// size); every output of a reading command is either left alone (never
// on success) or a value that stands at its offset in one of the replies
// the module sent.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "module/registry.h"
#include "comm/CCommHandler.h"
#include "comm/transactions.h"
#include "comm/transport.h"
#include "comm/transport_slots.h"
#include "fuzz_target.h"
#include "lirex/lirex.h"
#include "platform/time_limits_test_seam.h"
#include "quiet_stdout.h"

namespace {

struct Reply {
    uint8_t control = 0;
    std::vector<uint8_t> payload;
};

class Script {
public:
    Script(const uint8_t* data, size_t size)
    {
        size_t pos = 0;
        while (pos + 3 <= size) {
            Reply reply;
            reply.control = data[pos];
            size_t length = (data[pos + 1] | data[pos + 2] << 8) % 4608;
            pos += 3;
            length = std::min(length, size - pos);
            reply.payload.assign(data + pos, data + pos + length);
            pos += length;
            replies_.push_back(std::move(reply));
        }
    }

    // The bytes that answer the command packet `sent`, as one or two reads;
    // none once the script has run out or for a record that stays silent.
    std::vector<std::vector<uint8_t>> answer(const uint8_t* sent, uint32_t sentLength)
    {
        if (replies_.empty()) {
            return {};
        }
        Reply reply = std::move(replies_.front());
        replies_.pop_front();
        if ((reply.control & 0x40) != 0 || sentLength < 8) {
            return {};
        }
        std::vector<uint8_t>& p = reply.payload;
        // The command payload starts behind the 5-byte header.
        const uint8_t id = sent[5];
        const uint8_t sequence = sent[7] & 0x3F;
        if ((reply.control & 0x04) != 0) {
            for (size_t i = 0; i < 2 && i < p.size(); ++i) {
                p[i] = id;
            }
        }
        if ((reply.control & 0x08) != 0 && p.size() > 2) {
            p[2] = static_cast<uint8_t>(((reply.control & 0x10) != 0 ? 0x80 : 0x40) | sequence);
        }
        if ((reply.control & 0x80) != 0 && p.size() > 3) {
            p[3] = 0;
        }
        std::vector<uint8_t> wire;
        const int framing = reply.control & 0x03;
        if (framing == 3) {
            raw_sent_ = true;
            wire = p;
        } else {
            const uint8_t protocol = framing == 0 ? 1 : framing == 1 ? 2 : 0;
            // A short header carries 12 bits of length: cut the payload to fit.
            if (protocol != 2 && p.size() > lrcp::kMaxShortPayload) {
                p.resize(lrcp::kMaxShortPayload);
            }
            const auto len = static_cast<uint32_t>(p.size());
            wire = {lrcp::kStartMarker, lrcp::kHostId, 0,
                    static_cast<uint8_t>((protocol << 4) | ((len >> 8) & 0x0F)),
                    static_cast<uint8_t>(len & 0xFF)};
            if (protocol == 2) {
                wire.push_back(static_cast<uint8_t>(len >> 12));
            }
            sent_.push_back(p);
            wire.insert(wire.end(), p.begin(), p.end());
            uint8_t sum = 0;
            for (size_t i = 1; i < wire.size(); ++i) {
                sum = static_cast<uint8_t>(sum + wire[i]);
            }
            wire.push_back(static_cast<uint8_t>(0x100 - sum));
        }
        if ((reply.control & 0x20) != 0 && wire.size() > 1) {
            const auto half = static_cast<std::ptrdiff_t>(wire.size() / 2);
            return {std::vector<uint8_t>(wire.begin(), wire.begin() + half),
                    std::vector<uint8_t>(wire.begin() + half, wire.end())};
        }
        return {std::move(wire)};
    }

    // Whether `value` is the little-endian u32 (or u16) at `offset` of a
    // framed reply, read as zero past its end. Unknowable once raw bytes
    // went out: they may hold packets of their own.
    bool sent_value(uint32_t value, size_t offset, size_t width = 4) const
    {
        if (raw_sent_) {
            return true;
        }
        return std::any_of(sent_.begin(), sent_.end(), [&](const std::vector<uint8_t>& p) {
            uint32_t v = 0;
            for (size_t i = 0; i < width; ++i) {
                if (offset + i < p.size()) {
                    v |= uint32_t{p[offset + i]} << (8 * i);
                }
            }
            return v == value;
        });
    }

private:
    std::deque<Reply> replies_;
    std::vector<std::vector<uint8_t>> sent_;
    bool raw_sent_ = false;
};

// A port that answers each written command from the script. Reads block
// until an answer is there or the handler cancels them.
class AnsweringPort final : public CPort {
public:
    explicit AnsweringPort(Script& script) : script_(script) {}

    int32_t ClosePort() override { return 0; }

    int32_t ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size) override
    {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [&] { return !reads_.empty() || cancelled_; });
        if (reads_.empty()) {
            return -10;
        }
        std::vector<uint8_t> read = std::move(reads_.front());
        reads_.pop_front();
        const size_t n = std::min<size_t>(read.size(), *size);
        if (n > 0) {
            std::memcpy(buffer, read.data(), n);
        }
        *length = static_cast<int32_t>(n);
        return 0;
    }

    int32_t WritePort(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard lock(mutex_);
        for (auto& read : script_.answer(data, length)) {
            reads_.push_back(std::move(read));
        }
        cond_.notify_all();
        return 0;
    }

    void CancelRead() override
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        cond_.notify_all();
    }

private:
    Script& script_;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<std::vector<uint8_t>> reads_;
    bool cancelled_ = false;
};

// The library, opened once per process. A queue wait is 1 ms and a command
// gives up after one, so an unanswered command costs about 2 ms.
struct Library {
    Library()
    {
        lirex::fuzz::quiet_stdout();
        LIREX_FUZZ_CHECK(Lirex_OpenLibrary(&handle) == LIREX_RC_SUCCESS);
        // Stale replies are still dropped, without waiting for more.
        LIREX_FUZZ_CHECK(Lirex_SetReplyDrain(0) == LIREX_RC_SUCCESS);
        // The harness puts its link straight into the default module's
        // serial slot; this record is the connection handle that stands for
        // it, as the serial open export would have made.
        auto record = std::make_unique<ConnectionRecord>();
        connection = record.get();
        static_cast<CLibraryContext*>(handle)->connections.push_back(std::move(record));
    }
    lirex::limits::test::ScopedShortLimits limits{1000, 1};
    void* handle = nullptr;
    void* connection = nullptr;
};

constexpr uint32_t kUnset = 0xA5A5A5A5u;
constexpr uint16_t kUnset16 = 0xA5A5;

// Heap block of exactly `size` bytes, so that ASan sees a write past it.
struct Exact {
    explicit Exact(size_t size) : bytes(new uint8_t[size == 0 ? 1 : size]()) {}
    std::unique_ptr<uint8_t[]> bytes;
    uint8_t* get() { return bytes.get(); }
};

LIREX_RC run_command(uint8_t command, const uint8_t* a, void* conn, const Script& script)
{
    // Outputs start as kUnset: an output is left alone or comes from a reply.
    auto decoded = [&](LIREX_RC rc, uint32_t value, size_t offset, size_t width = 4) {
        return (rc != LIREX_RC_SUCCESS && value == (width == 4 ? kUnset : kUnset16)) ||
               script.sent_value(value, offset, width);
    };
    const uint32_t selGet = a[7] % 3;
    const uint32_t selSet = a[7] % 2;
    switch (command % 18) {
    case 0: {
        Exact data(7);
        return Lirex_SpiPeek(conn, a[0] % 8, static_cast<uint16_t>(a[1] | a[2] << 8), 1 + a[3] % 7, data.get());
    }
    case 1: {
        Exact data(7);
        return Lirex_SpiPoke(conn, a[0] % 8, static_cast<uint16_t>(a[1] | a[2] << 8), 1 + a[3] % 7, data.get());
    }
    case 2: return Lirex_SetSensingState(conn, a[0] % 2, selSet);
    case 3: {
        uint32_t state = kUnset;
        const LIREX_RC rc = Lirex_GetSensingState(conn, &state, selGet);
        LIREX_FUZZ_CHECK(decoded(rc, state, 4));
        return rc;
    }
    case 4: return Lirex_SetSensingDataInterface(conn, a[0] % 3, selSet);
    case 5: {
        uint32_t value = kUnset;
        const LIREX_RC rc = Lirex_GetSensingDataInterface(conn, &value, selGet);
        LIREX_FUZZ_CHECK(decoded(rc, value, 4));
        return rc;
    }
    case 6: {
        const Lirex_TofPulsingConfig config{a[0] % 3u, static_cast<uint16_t>(1 + a[1] % 150), 1 + a[2] % 4u,
                                            a[3] % 65u, a[4], a[5]};
        return Lirex_SetTofPulsingConfig(conn, &config, selSet);
    }
    case 7: {
        Lirex_TofPulsingConfig config{kUnset, kUnset16, kUnset, kUnset, static_cast<int32_t>(kUnset),
                                      static_cast<int32_t>(kUnset)};
        const LIREX_RC rc = Lirex_GetTofPulsingConfig(conn, &config, selGet);
        LIREX_FUZZ_CHECK(decoded(rc, config.mode, 4) && decoded(rc, config.pulsesPerLine, 8, 2) &&
                         decoded(rc, config.interleave, 10) && decoded(rc, config.pulsingParam, 14) &&
                         decoded(rc, static_cast<uint32_t>(config.extra1), 18) &&
                         decoded(rc, static_cast<uint32_t>(config.extra2), 22));
        return rc;
    }
    case 8: return Lirex_SetTofDataFormat(conn, a[0] % 6, selSet);
    case 9: {
        uint32_t format = kUnset;
        const LIREX_RC rc = Lirex_GetTofDataFormat(conn, &format, selGet);
        LIREX_FUZZ_CHECK(decoded(rc, format, 4));
        return rc;
    }
    case 10: return Lirex_SetTxFallRise(conn, a[0] % 16, a[1] % 16, selSet);
    case 11: {
        uint32_t fall = kUnset;
        uint32_t rise = kUnset;
        const LIREX_RC rc = Lirex_GetTxFallRise(conn, &fall, &rise, selGet);
        LIREX_FUZZ_CHECK(decoded(rc, fall, 4) && decoded(rc, rise, 8));
        return rc;
    }
    case 12: return Lirex_SetDOutBScale(conn, (a[0] | a[1] << 8) % 4097u, selSet);
    case 13: {
        uint32_t scale = kUnset;
        const LIREX_RC rc = Lirex_GetDOutBScale(conn, &scale, selGet);
        LIREX_FUZZ_CHECK(decoded(rc, scale, 4));
        return rc;
    }
    case 14: {
        const uint32_t start = (a[0] | a[1] << 8) % 65537u;
        const uint32_t end = std::min<uint32_t>(start + (a[2] | a[3] << 8) % 4001u, 65536);
        Exact data(end - start);
        return Lirex_SetCalDataInternal(conn, start, end, 1 + (a[4] | a[5] << 8), data.get());
    }
    case 15: {
        const uint32_t start = (a[0] | a[1] << 8) % 65537u;
        const uint32_t end = std::min<uint32_t>(start + (a[2] | a[3] << 8) % 4001u, 65536);
        Exact data(end - start);
        uint32_t total = kUnset;
        const LIREX_RC rc = Lirex_GetCalDataInternal(conn, start, end, &total, data.get());
        LIREX_FUZZ_CHECK(decoded(rc, total, 4));
        return rc;
    }
    case 16: {
        const uint32_t size = (a[0] | a[1] << 8 | (a[2] & 1) << 16) % 65537u;
        Exact data(size);
        return Lirex_SetCalData(conn, size, data.get());
    }
    default: {
        Exact data(65536);
        uint32_t size = 0;
        const LIREX_RC rc = Lirex_GetCalData(conn, &size, data.get());
        return rc;
    }
    }
}

}  // namespace

LIREX_FUZZ_TARGET(device_replies)(const uint8_t* data, size_t size)
{
    static Library library;
    if (size < 9) {
        return 0;
    }
    Script script(data + 9, size - 9);
    const int32_t opened = transport::OpenInSlot(
        transport::DefaultLinks(), transport::LinkKind::Serial, "device_replies", {"%s", "%s", "%s"},
        [&](CCommHandler& handler) { return handler.OpenWithPort(std::make_unique<AnsweringPort>(script)); });
    LIREX_FUZZ_CHECK(opened == 0);

    const LIREX_RC rc = run_command(data[0], data + 1, library.connection, script);
    // A library code or a module status byte passed through sign-extended.
    LIREX_FUZZ_CHECK(rc >= -128 && rc <= 127);

    LIREX_FUZZ_CHECK(KrCloseSerialPort() == 0);
    return 0;
}
