// The sixteen device commands end to end over a pseudo-terminal against the
// virtual module: the exact parameter bytes that go out, the outputs filled
// from the reply, and the results of the module's answers.

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "module/registry.h"
#include "base/sync_object.h"
#include "control_fixture.h"

namespace {

// Command byte and parameters: everything after the identifier pair and
// the sequence byte.
std::vector<uint8_t> Body(const std::vector<uint8_t>& payload)
{
    // A payload of three bytes or fewer gives an empty body, because begin() + 3 would otherwise
    // pass its end. The comparison with the expected bytes then fails.
    return payload.size() > 3 ? std::vector<uint8_t>(payload.begin() + 3, payload.end()) : std::vector<uint8_t>{};
}

using Commands = ControlLink;

// The five writes come first because the reads below expect the values they left in the module.
// The last argument differs between a write and its read (scale is set with 1 and read with 0),
// and the value still comes back.
TEST_F(Commands, SettingsGoOutAsTypedLittleEndianParametersAndReadBack)
{
    struct Case {
        const char* name;
        std::function<LIREX_RC(void*)> call;
        std::vector<uint8_t> body;
    };
    // Each body is the command byte, the values as four-byte little-endian words, and the last
    // argument as one byte: 4096 is 0x1000 and goes out as 00 10 00 00. SpiPoke differs, with a
    // four-byte 3, a two-byte address (0x1234 as 34 12), a one-byte count and then the data.
    const std::vector<Case> sets = {
        {"SetSensingState", [](void* c) { return Lirex_SetSensingState(c, 1, 1); }, Bytes({0x1B, 1, 0, 0, 0, 1})},
        {"SetSensingDataInterface", [](void* c) { return Lirex_SetSensingDataInterface(c, 2, 0); },
         Bytes({0x1D, 2, 0, 0, 0, 0})},
        {"SetTxFallRise", [](void* c) { return Lirex_SetTxFallRise(c, 15, 3, 0); },
         Bytes({0x23, 15, 0, 0, 0, 3, 0, 0, 0, 0})},
        {"SetDOutBScale", [](void* c) { return Lirex_SetDOutBScale(c, 4096, 1); },
         Bytes({0x25, 0x00, 0x10, 0, 0, 1})},
        {"SpiPoke",
         [](void* c) {
             const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
             return Lirex_SpiPoke(c, 3, 0x1234, 7, data);
         },
         Bytes({0x01, 3, 0, 0, 0, 0x34, 0x12, 7, 1, 2, 3, 4, 5, 6, 7})},
    };
    for (const auto& c : sets) {
        // Starts at a value that is not success, so a call that never assigned its result fails
        // the check.
        LIREX_RC rc = -100;
        const auto sent = SentPayloads([&] { rc = c.call(conn_); });
        EXPECT_EQ(rc, LIREX_RC_SUCCESS) << c.name;
        // Exactly one payload also shows that the command was not repeated. It has to be an ASSERT
        // because sent[0] is indexed right after.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0][0], 0x29) << c.name;
        EXPECT_EQ(sent[0][1], 0x29) << c.name;
        EXPECT_EQ(Body(sent[0]), c.body) << c.name;
    }

    // Each start value differs from the one expected below, so an output the getter left alone is
    // noticed.
    uint32_t state = 9, iface = 9, fall = 0, rise = 0, scale = 0;
    // All four reads share one capture, so the payloads are matched to the calls by their order.
    std::vector<std::vector<uint8_t>> sent = SentPayloads([&] {
        EXPECT_EQ(Lirex_GetSensingState(conn_, &state, 2), LIREX_RC_SUCCESS);
        EXPECT_EQ(Lirex_GetSensingDataInterface(conn_, &iface, 0), LIREX_RC_SUCCESS);
        EXPECT_EQ(Lirex_GetTxFallRise(conn_, &fall, &rise, 1), LIREX_RC_SUCCESS);
        EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS);
    });
    ASSERT_EQ(sent.size(), 4u);
    // A read request is just its command byte, one above that of the matching write (0x1B writes,
    // 0x1C reads), and the last argument.
    EXPECT_EQ(Body(sent[0]), Bytes({0x1C, 2}));
    EXPECT_EQ(Body(sent[1]), Bytes({0x1E, 0}));
    EXPECT_EQ(Body(sent[2]), Bytes({0x24, 1}));
    EXPECT_EQ(Body(sent[3]), Bytes({0x26, 0}));
    EXPECT_EQ(state, 1u);
    EXPECT_EQ(iface, 2u);
    EXPECT_EQ(fall, 15u);
    EXPECT_EQ(rise, 3u);
    EXPECT_EQ(scale, 4096u);

    // The buffer needs room for seven bytes whatever count is passed; one sized by count would be
    // overrun. The call reads back what SpiPoke stored under the same 3 and 0x1234.
    uint8_t peek[7] = {};
    sent = SentPayloads([&] { EXPECT_EQ(Lirex_SpiPeek(conn_, 3, 0x1234, 1, peek), LIREX_RC_SUCCESS); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Body(sent[0]), Bytes({0x00, 3, 0, 0, 0, 0x34, 0x12, 1}));
    // count 1 still fills all seven bytes.
    EXPECT_EQ(std::vector<uint8_t>(peek, peek + 7), Bytes({1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(Commands, PulsingConfigAndDataFormatReachThePipeline)
{
    // The test runs with or without a pipeline, and this flag picks the expected results. Only the
    // two setters depend on it; both reads succeed either way.
    const bool pipeline = LibraryPipeline().get() != nullptr;
    const Lirex_TofPulsingConfig config{2, 120, 4, 64, 7, 9};
    LIREX_RC rc = -100;
    auto sent = SentPayloads([&] { rc = Lirex_SetTofPulsingConfig(conn_, &config, 1); });
    // Without a pipeline the setter reports that, yet the command has already gone out and the
    // module has stored the configuration, as the read below shows.
    EXPECT_EQ(rc, pipeline ? LIREX_RC_SUCCESS : LIREX_RC_NO_TOF_PIPELINE);
    // More payloads may follow the first, and only the first is compared.
    ASSERT_GE(sent.size(), 1u);
    // pulsesPerLine takes two bytes (120, 0) and the other five fields four each. With the command
    // byte and the last argument that makes 24 bytes.
    EXPECT_EQ(Body(sent[0]), Bytes({0x1F, 2, 0, 0, 0, 120, 0, 4, 0, 0, 0, 64, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1}));

    Lirex_TofPulsingConfig back{};
    sent = SentPayloads([&] { EXPECT_EQ(Lirex_GetTofPulsingConfig(conn_, &back, 0), LIREX_RC_SUCCESS); });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Body(sent[0]), Bytes({0x20, 0}));
    EXPECT_EQ(back.mode, 2u);
    EXPECT_EQ(back.pulsesPerLine, 120);
    EXPECT_EQ(back.interleave, 4u);
    EXPECT_EQ(back.pulsingParam, 64u);
    EXPECT_EQ(back.extra1, 7);
    EXPECT_EQ(back.extra2, 9);

    sent = SentPayloads([&] { rc = Lirex_SetTofDataFormat(conn_, 3, 0); });
    if (pipeline) {
        EXPECT_EQ(rc, LIREX_RC_SUCCESS);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Body(sent[0]), Bytes({0x21, 3, 0, 0, 0, 0}));
    } else {
        // Without a pipeline the format check refuses before anything is sent.
        EXPECT_EQ(rc, LIREX_RC_NO_TOF_PIPELINE);
        EXPECT_TRUE(sent.empty());
    }
    uint32_t format = 99;
    sent = SentPayloads([&] { EXPECT_EQ(Lirex_GetTofDataFormat(conn_, &format, 0), LIREX_RC_SUCCESS); });
    // No size check comes first, so at() is used: an empty list throws instead of being read out
    // of bounds.
    EXPECT_EQ(Body(sent.at(0)), Bytes({0x22, 0}));
    // After the refused set the module still has the format it held before, 1.
    EXPECT_EQ(format, pipeline ? 3u : 1u);
}

TEST_F(Commands, RangeChecksSendNothing)
{
    uint32_t v = 0;
    uint8_t data[7] = {};
    Lirex_TofPulsingConfig config{0, 100, 2, 1, 0, 0};
    // Many of the values lie one step past a limit: 4097 where 4096 was accepted above, 16 where
    // 15 was. The last argument has its own range per call, as 2 is refused by SetTxFallRise but
    // accepted by GetSensingState.
    const auto sent = SentPayloads([&] {
        EXPECT_EQ(Lirex_SetSensingState(conn_, 2, 0), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_GetSensingState(conn_, &v, 3), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_GetSensingState(conn_, nullptr, 0), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_GetSensingState(nullptr, &v, 0), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SetSensingDataInterface(conn_, 3, 0), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SetDOutBScale(conn_, 4097, 0), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SetTxFallRise(conn_, 16, 0, 0), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SetTxFallRise(conn_, 0, 0, 2), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SetTofDataFormat(conn_, 6, 0), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SpiPeek(conn_, 0, 0, 0, data), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SpiPeek(conn_, 0, 0, 8, data), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SpiPeek(conn_, 8, 0, 1, data), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_SpiPoke(conn_, 0, 0, 1, nullptr), LIREX_RC_INVALID_ARG);
        // Each entry changes a single field of `config`, so a refusal can be traced to that field:
        // mode 3, pulses 0 and 151, interleave 0 and 5, parameter 65, and each extra at -1.
        for (auto bad : {Lirex_TofPulsingConfig{3, 100, 2, 1, 0, 0}, Lirex_TofPulsingConfig{0, 0, 2, 1, 0, 0},
                         Lirex_TofPulsingConfig{0, 151, 2, 1, 0, 0}, Lirex_TofPulsingConfig{0, 100, 0, 1, 0, 0},
                         Lirex_TofPulsingConfig{0, 100, 5, 1, 0, 0}, Lirex_TofPulsingConfig{0, 100, 2, 65, 0, 0},
                         Lirex_TofPulsingConfig{0, 100, 2, 1, -1, 0}, Lirex_TofPulsingConfig{0, 100, 2, 1, 0, -1}}) {
            EXPECT_EQ(Lirex_SetTofPulsingConfig(conn_, &bad, 0), LIREX_RC_INVALID_ARG);
        }
        // The unchanged configuration is used here, so the refusal comes from the last argument.
        EXPECT_EQ(Lirex_SetTofPulsingConfig(conn_, &config, 2), LIREX_RC_INVALID_ARG);
        // The size is one past the 65536 limit while `data` holds seven bytes, so the check has to
        // come before any byte is read.
        EXPECT_EQ(Lirex_SetCalData(conn_, 65537, data), LIREX_RC_INVALID_ARG);
        EXPECT_EQ(Lirex_GetCalData(conn_, nullptr, data), LIREX_RC_INVALID_ARG);
    });
    EXPECT_TRUE(sent.empty());
}

// Chunk fields of a calibration payload: start, end, total (writes) or
// start, end (reads), after the command byte.
uint32_t Field(const std::vector<uint8_t>& payload, int index)
{
    // Skips the identifier pair, the sequence byte and the command byte, so index 2 starts at byte
    // 12. The length is not checked; the payload must reach four bytes past this offset.
    const size_t at = 4 + 4 * static_cast<size_t>(index);
    // The top byte is cast before the shift, since a value of 0x80 or more would otherwise move
    // into the sign bit of an int.
    return payload[at] | payload[at + 1] << 8 | payload[at + 2] << 16 | static_cast<uint32_t>(payload[at + 3]) << 24;
}

TEST_F(Commands, CalibrationMovesInFourThousandByteChunks)
{
    EXPECT_TRUE(SentPayloads([&] { EXPECT_EQ(Lirex_SetCalData(conn_, 0, nullptr), LIREX_RC_SUCCESS); }).empty());

    struct Case {
        uint32_t size;
        std::vector<std::array<uint32_t, 2>> chunks;
    };
    // Ends are exclusive: 4001 bytes leave a last chunk of one byte, and 8000 leave no empty third
    // chunk. Because 8000 follows 9000, the size read back must also be able to shrink.
    const Case cases[] = {
        {4000, {{0, 4000}}},
        {4001, {{0, 4000}, {4000, 4001}}},
        {9000, {{0, 4000}, {4000, 8000}, {8000, 9000}}},
        {8000, {{0, 4000}, {4000, 8000}}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> blob(c.size);
        for (size_t i = 0; i < blob.size(); ++i) {
            // Adding the size gives each case its own pattern, so bytes left from the previous
            // case do not match. Chunks differ too: for 9000, byte 0 is 40 and byte 4000 is 136.
            blob[i] = static_cast<uint8_t>(i * 7 + c.size);
        }
        auto sent = SentPayloads([&] { EXPECT_EQ(Lirex_SetCalData(conn_, c.size, blob.data()), LIREX_RC_SUCCESS); });
        ASSERT_EQ(sent.size(), c.chunks.size()) << c.size;
        for (size_t k = 0; k < sent.size(); ++k) {
            const auto& p = sent[k];
            // Every write carries the full 4000-byte data area behind 16 bytes of header and
            // fields, even when the chunk holds one byte.
            ASSERT_EQ(p.size(), 4u + 12u + 4000u);
            EXPECT_EQ(p[3], 0x27);
            EXPECT_EQ(Field(p, 0), c.chunks[k][0]);
            EXPECT_EQ(Field(p, 1), c.chunks[k][1]);
            EXPECT_EQ(Field(p, 2), c.size);
            const uint32_t n = c.chunks[k][1] - c.chunks[k][0];
            EXPECT_TRUE(std::equal(p.begin() + 16, p.begin() + 16 + n, blob.begin() + c.chunks[k][0]));
            // Zeros behind the data.
            EXPECT_TRUE(std::all_of(p.begin() + 16 + n, p.end(), [](uint8_t b) { return b == 0; }));
        }

        // GetCalData is given no capacity, so the buffer has the largest size a calibration can
        // have.
        std::vector<uint8_t> back(65536, 0xEE);
        uint32_t size = 0;
        sent = SentPayloads([&] { EXPECT_EQ(Lirex_GetCalData(conn_, &size, back.data()), LIREX_RC_SUCCESS); });
        EXPECT_EQ(size, c.size);
        // Reads use the same chunk borders as the writes, and no separate request for the size
        // appears.
        ASSERT_EQ(sent.size(), c.chunks.size()) << c.size;
        for (size_t k = 0; k < sent.size(); ++k) {
            EXPECT_EQ(sent[k][3], 0x28);
            EXPECT_EQ(Field(sent[k], 0), c.chunks[k][0]);
            EXPECT_EQ(Field(sent[k], 1), c.chunks[k][1]);
        }
        EXPECT_TRUE(std::equal(blob.begin(), blob.end(), back.begin())) << c.size;
    }
}

TEST_F(Commands, ModuleAnswersBecomeResults)
{
    uint32_t scale = 0;
    // A NACK with a zero status byte is not an error: 1, outputs filled.
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NACK, 1), 0);
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_NACK);
    EXPECT_EQ(scale, 4096u);
    LirexSim_SetFault(LIREX_SIM_FAULT_NACK, 0);

    // A status byte is the result, sign-extended; outputs untouched.
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_STATUS, 0xFE), 0);
    scale = 77;
    // 0xFE read as a signed byte is 254 - 256 = -2.
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), -2);
    EXPECT_EQ(scale, 77u);
    EXPECT_EQ(Lirex_SetSensingState(conn_, 1, 0), -2);
    LirexSim_SetFault(LIREX_SIM_FAULT_STATUS, 0);

    struct Refused {
        int fault;
        LIREX_RC expected;
    };
    // A reply with the wrong sequence byte ends like silence, in a time-out, while the two
    // malformed replies give a failure.
    for (const auto& r : {Refused{LIREX_SIM_FAULT_WRONG_SEQUENCE, LIREX_RC_TIMEOUT},
                          Refused{LIREX_SIM_FAULT_UNEQUAL_ID, LIREX_RC_FAILURE},
                          Refused{LIREX_SIM_FAULT_PROTOCOL2_REPLY, LIREX_RC_FAILURE},
                          Refused{LIREX_SIM_FAULT_SILENCE, LIREX_RC_TIMEOUT}}) {
        ASSERT_EQ(LirexSim_SetFault(r.fault, 1), 0);
        EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), r.expected) << "fault " << r.fault;
        LirexSim_SetFault(r.fault, 0);
        // The global lock is free again: another thread takes it at once.
        std::atomic<bool> free{false};
        std::thread([&] {
            // The unlock belongs inside the branch, as only a successful take may be released. A
            // refused lock leaves `free` false.
            if (KrLockSyncObject() == 0) {
                free = true;
                KrUnlockSyncObject();
            }
        }).join();
        EXPECT_TRUE(free);
    }
    EXPECT_EQ(Lirex_GetDOutBScale(conn_, &scale, 0), LIREX_RC_SUCCESS);
}

TEST_F(Commands, FourThreadsEachGetTheirOwnReplies)
{
    // The four settings hold different values, so a reply handed to the wrong thread shows up as a
    // wrong number.
    ASSERT_EQ(Lirex_SetSensingState(conn_, 1, 0), LIREX_RC_SUCCESS);
    ASSERT_EQ(Lirex_SetSensingDataInterface(conn_, 2, 0), LIREX_RC_SUCCESS);
    ASSERT_EQ(Lirex_SetDOutBScale(conn_, 1234, 0), LIREX_RC_SUCCESS);
    ASSERT_EQ(Lirex_SetTxFallRise(conn_, 3, 7, 0), LIREX_RC_SUCCESS);
    // `failed` counts calls without success, `wrong` counts successes that returned another value.
    // They are atomic because all four threads add to them.
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    constexpr int kRounds = 5;
    auto run = [&](auto&& read) {
        for (int i = 0; i < kRounds; ++i) {
            read();
        }
    };
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        run([&] {
            uint32_t v = 0;
            if (Lirex_GetSensingState(conn_, &v, 0) != 0) ++failed; else if (v != 1) ++wrong;
        });
    });
    threads.emplace_back([&] {
        run([&] {
            uint32_t v = 0;
            if (Lirex_GetSensingDataInterface(conn_, &v, 0) != 0) ++failed; else if (v != 2) ++wrong;
        });
    });
    threads.emplace_back([&] {
        run([&] {
            uint32_t v = 0;
            if (Lirex_GetDOutBScale(conn_, &v, 0) != 0) ++failed; else if (v != 1234) ++wrong;
        });
    });
    threads.emplace_back([&] {
        run([&] {
            uint32_t f = 0, r = 0;
            if (Lirex_GetTxFallRise(conn_, &f, &r, 0) != 0) ++failed; else if (f != 3 || r != 7) ++wrong;
        });
    });
    for (auto& t : threads) {
        // All threads must end before the capture is closed and the counters are read, since their
        // commands print until then.
        t.join();
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
