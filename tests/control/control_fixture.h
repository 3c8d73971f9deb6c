#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "support/reply_drain.h"

// The library open, the virtual module serving its serial face on a pty,
// and one serial connection to it. Waits are shortened: a queue wait is
// 50 ms and a command gives up after 10 of them; the drain before a send
// takes only what is queued.
class ControlLink : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Payloads the library printed while `body` ran, one per command sent.
    template <typename Body>
    std::vector<std::vector<uint8_t>> SentPayloads(Body&& body)
    {
        ::testing::internal::CaptureStdout();
        body();
        return ParsePayloads(::testing::internal::GetCapturedStdout());
    }
    static std::vector<std::vector<uint8_t>> ParsePayloads(const std::string& printed);

    lirex::limits::test::ScopedShortLimits limits_{20, 10};
    lirex::test::ScopedReplyDrain drain_{0};
    void* lib_ = nullptr;
    void* conn_ = nullptr;
    std::string ptyPath_;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> values);
