#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "ports/CPort.h"

// A port whose reads are scripted by the test: each pushed chunk is
// delivered by one ReadPort call, a pushed result code is returned as is.
// With no chunk waiting, ReadPort blocks until one arrives or CancelRead.
class FakePort final : public CPort {
public:
    struct Read {
        int32_t rc = 0;
        std::vector<uint8_t> bytes;
    };

    void PushBytes(std::vector<uint8_t> bytes) { Push({0, std::move(bytes)}); }
    void PushResult(int32_t rc) { Push({rc, {}}); }
    void Push(Read read)
    {
        std::lock_guard lock(m_mutex);
        m_reads.push_back(std::move(read));
        m_cond.notify_all();
    }

    // CancelRead calls to ignore before one takes effect; while ignoring,
    // a cancelled ReadPort keeps blocking for `ignoreFor` before returning -4.
    void IgnoreCancels(int count, std::chrono::milliseconds ignoreFor)
    {
        std::lock_guard lock(m_mutex);
        m_cancelsToIgnore = count;
        m_ignoreFor = ignoreFor;
    }

    ~FakePort() override
    {
        if (destroyedOut != nullptr) {
            ++*destroyedOut;
        }
    }

    int32_t ClosePort() override
    {
        ++closes;
        return closeResult;
    }

    int32_t ReadPort(uint8_t* buffer, int32_t* length, const uint32_t* size) override
    {
        std::unique_lock lock(m_mutex);
        ++readCalls;
        m_cond.wait(lock, [&] { return !m_reads.empty() || m_cancelled; });
        if (m_reads.empty()) {
            return -10;
        }
        Read read = std::move(m_reads.front());
        m_reads.pop_front();
        if (read.rc == -99) {
            // Stuck in the driver: stays until a cancel gets through or the
            // time runs out.
            m_cond.wait_for(lock, m_ignoreFor, [&] { return m_cancelled; });
            return m_cancelled ? -10 : -4;
        }
        if (!read.bytes.empty()) {
            std::memcpy(buffer, read.bytes.data(), std::min<size_t>(read.bytes.size(), *size));
        }
        *length = static_cast<int32_t>(read.bytes.size());
        return read.rc;
    }

    int32_t WritePort(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard lock(m_mutex);
        written.emplace_back(data, data + length);
        return writeResult;
    }

    void CancelRead() override
    {
        std::lock_guard lock(m_mutex);
        ++cancels;
        if (m_cancelsToIgnore > 0) {
            --m_cancelsToIgnore;
            return;
        }
        m_cancelled = true;
        m_cond.notify_all();
    }

    std::vector<std::vector<uint8_t>> Written()
    {
        std::lock_guard lock(m_mutex);
        return written;
    }

    std::atomic<int> closes{0};
    std::atomic<int> cancels{0};
    std::atomic<int> readCalls{0};
    int32_t closeResult = 0;
    // Counts the port's destruction for tests that outlive it.
    std::atomic<int>* destroyedOut = nullptr;
    int32_t writeResult = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<Read> m_reads;
    bool m_cancelled = false;
    int m_cancelsToIgnore = 0;
    std::chrono::milliseconds m_ignoreFor{0};
    std::vector<std::vector<uint8_t>> written;
};
