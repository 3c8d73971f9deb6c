#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "lirex/lirex_sim.h"
#include "sim/control/module_session.h"
#include "sim_wire.h"

namespace simtest {

// Records what a session sends, one entry per sink call.
class RecordingSink : public lirex::sim::ByteSink {
public:
    void send(std::span<const uint8_t> bytes) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_writes.emplace_back(bytes.begin(), bytes.end());
        }
        m_changed.notify_all();
    }

    // Everything sent so far, once it holds `count` packets or the time is up.
    Bytes wait_for_packets(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return packets_in(joined()).size() >= count; });
        return joined();
    }

    // Everything sent so far, once it is `count` bytes long or the time is up
    // (for replies the packet parser does not count, such as a damaged one).
    Bytes wait_for_bytes(size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(2000))
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, limit, [&] { return joined().size() >= count; });
        return joined();
    }

    std::vector<Bytes> writes()
    {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_writes.clear();
    }

private:
    Bytes joined() const
    {
        Bytes all;
        for (const auto& w : m_writes) {
            all.insert(all.end(), w.begin(), w.end());
        }
        return all;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_writes;
};

// A session on a recording sink, with the module at its power-on state.
class SessionTest : public ::testing::Test {
protected:
    SessionTest() { LirexSim_Reset(); }
    ~SessionTest() override
    {
        session.stop();
        LirexSim_Reset();
    }

    // Sends one command and returns its reply (the only packet expected).
    WirePacket ask(uint8_t command, const Params& params = {}, uint8_t dest = 0, uint8_t identifier = 0x29)
    {
        sink.clear();
        m_sequence = m_sequence % 63 + 1;
        session.feed(command_packet(command, params.bytes, m_sequence, dest, identifier));
        const auto packets = packets_in(sink.wait_for_packets(1));
        if (packets.size() != 1) {
            ADD_FAILURE() << "expected one reply to command " << int(command) << ", got " << packets.size();
            WirePacket none;
            none.payload = Bytes(4, 0xEE);
            return none;
        }
        return packets[0];
    }

    uint8_t last_sequence() const { return m_sequence; }

    RecordingSink sink;
    lirex::sim::ModuleSession session{sink};

private:
    uint8_t m_sequence = 0;
};

}  // namespace simtest
