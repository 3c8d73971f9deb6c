// Faults as the host meets them on the wire, and the session's framing:
// bytes in any split, noise, false markers and damaged packets.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "session_fixture.h"
#include "sim/control/faults.h"
#include "sim/control/virtual_module.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lirex::sim::SessionState;

constexpr uint8_t kSpiPeek = 0x00;
constexpr uint8_t kSpiPoke = 0x01;
constexpr uint8_t kSetSensingState = 0x1B;
constexpr uint8_t kGetSensingState = 0x1C;
constexpr uint8_t kSetCal = 0x27;
constexpr uint8_t kGetCal = 0x28;

// The plain request used all over these tests. Only the sequence number varies, so that a reply
// can be matched to its request.
Bytes get_state(uint8_t sequence) { return command_packet(kGetSensingState, Params().u8(0).bytes, sequence); }

using FaultTest = SessionTest;

TEST_F(FaultTest, ReplyShapingFaultsShowOnTheWire)
{
    // check gets the parsed reply and the raw bytes, because some faults show only in the length
    // on the wire. The captureless lambdas convert to plain function pointers.
    struct Case {
        int32_t kind;
        int32_t value;
        void (*check)(const WirePacket&, const Bytes& wire);
    };
    const Case cases[] = {
        {LIREX_SIM_FAULT_NACK, 1,
         [](const WirePacket& r, const Bytes&) {
             // Flags of 2 mark the refusal, while the status stays 0; an accepted command carries
             // 1, as the next case shows.
             EXPECT_EQ(r.flags(), 2);
             EXPECT_EQ(r.status(), 0);
             EXPECT_EQ(r.data().size(), 4u) << "the NACK still carries the reply data";
         }},
        {LIREX_SIM_FAULT_STATUS, 0xFE, [](const WirePacket& r, const Bytes&) {
             EXPECT_EQ(r.flags(), 1);
             EXPECT_EQ(r.status(), 0xFE);
         }},
        {LIREX_SIM_FAULT_WRONG_SEQUENCE, 1,
         [](const WirePacket& r, const Bytes&) {
             // Asked with 63, the top of the range that sequence numbers run through here. A wrong
             // number made by counting up must therefore wrap to a value from 1, not to 64 or 0.
             EXPECT_NE(r.sequence(), 63);
             EXPECT_GE(r.sequence(), 1);
         }},
        {LIREX_SIM_FAULT_UNEQUAL_ID, 1, [](const WirePacket& r, const Bytes&) {
             // The two identifier bytes are equal in a sound reply, 0x29 0x29; here the second one
             // differs.
             EXPECT_EQ(r.payload[0], 0x29);
             EXPECT_EQ(r.payload[1], 0x09);
         }},
        {LIREX_SIM_FAULT_PROTOCOL2_REPLY, 1,
         [](const WirePacket& r, const Bytes& wire) {
             EXPECT_EQ(r.protocol, 2);
             // 15 bytes in all: a header of 6, the payload of 8 and the checksum. The usual reply
             // has a header of 5 and takes 14.
             EXPECT_EQ(wire.size(), 6u + 8u + 1u) << "long header";
             EXPECT_EQ(get_le(r.data(), 0, 4), 0u);
         }},
        {LIREX_SIM_FAULT_OVERSIZED_REPLY, 5000,
         [](const WirePacket& r, const Bytes& wire) {
             EXPECT_EQ(r.protocol, 2);
             EXPECT_EQ(r.payload.size(), 5000u);
             EXPECT_EQ(wire.size(), 6u + 5000u + 1u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_EQ(LirexSim_SetFault(c.kind, c.value), 0);
        // Drops the previous case's reply, so that the packet found at offset 0 is this one's.
        sink.clear();
        session.feed(get_state(63));
        const Bytes wire = sink.wait_for_packets(1);
        const auto replies = packets_in(wire);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].offset, 0u);
        c.check(replies[0], wire);
        // Clears the fault so that the next case runs with its own fault alone.
        ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0), 0);
    }
}

TEST_F(FaultTest, BadChecksumSpoilsOnlyTheChecksumByte)
{
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_BAD_CHECKSUM, 1), 0);
    session.feed(get_state(4));
    // Waits for a number of bytes, not for a packet, since the reply it expects has a wrong
    // checksum.
    const Bytes wire = sink.wait_for_bytes(5u + 8u + 1u);
    ASSERT_EQ(wire.size(), 5u + 8u + 1u);
    const auto reply = packet_at(wire, 0);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->checksumOk);
    // Everything but the checksum must be intact. The third byte, 0x44, holds the flags in its
    // upper two bits and the sequence below: 1 << 6 | 4.
    EXPECT_EQ(reply->payload, (Bytes{0x29, 0x29, 0x44, 0, 0, 0, 0, 0}));
}

TEST_F(FaultTest, GarbageAndUnsolicitedPacketsComeBeforeTheReply)
{
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_GARBAGE, 200), 0);
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_UNSOLICITED, 1), 0);
    // Twenty rounds with different sequence numbers give the noise many chances to imitate a
    // header.
    for (uint8_t sequence = 1; sequence <= 20; ++sequence) {
        sink.clear();
        session.feed(get_state(sequence));
        const Bytes wire = sink.wait_for_packets(2);
        const auto packets = packets_in(wire);
        // The noise never hides a packet of its own.
        ASSERT_EQ(packets.size(), 2u);
        // The 200 bytes of noise come first, so the unsolicited packet starts at offset 200 and
        // the real reply follows it.
        EXPECT_EQ(packets[0].offset, 200u);
        EXPECT_EQ(packets[0].protocol, 0);
        EXPECT_EQ(packets[0].dest, 2);
        EXPECT_EQ(packets[1].protocol, 1);
        EXPECT_EQ(packets[1].sequence(), sequence);
        // Looks at every pair of neighbours inside the noise, the last being bytes 198 and 199.
        // Byte 200 already belongs to a packet.
        for (size_t i = 0; i + 1 < 200; ++i) {
            EXPECT_FALSE(wire[i] == 0xC0 && wire[i + 1] == 0x02) << "false header at " << i;
        }
    }
}

TEST_F(FaultTest, SilenceAnswersNothingButTheCommandIsCarriedOut)
{
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_SILENCE, 1), 0);
    session.feed(command_packet(kSetSensingState, Params().u32(1).u8(0).bytes, 1));
    // That nothing comes can only be shown by waiting, so this takes the full 200 ms when all is
    // well.
    EXPECT_TRUE(sink.wait_for_packets(1, 200ms).empty());
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_SILENCE, 0), 0);
    // With the fault lifted the module reports state 1, which proves that the unanswered command
    // took effect.
    EXPECT_EQ(get_le(ask(kGetSensingState, Params().u8(0)).data(), 0, 4), 1u);
}

TEST_F(FaultTest, DelayHoldsEveryReply)
{
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_DELAY_MS, 150), 0);
    // The second round shows that the delay stays in force after the first reply.
    for (int i = 0; i < 2; ++i) {
        const auto start = Clock::now();
        ask(kGetSensingState, Params().u8(0));
        EXPECT_GE(Clock::now() - start, 150ms);
    }
}

TEST_F(FaultTest, LateReplyComesAfterTheNextRepliesWhileTheModuleServesOn)
{
    // The late reply is due long after the prompt one, on any machine.
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LATE_REPLY_MS, 2000), 0);
    // Both requests go in before any reply is awaited. The first is held back for 2 s, and the
    // second must overtake it.
    session.feed(get_state(1));
    session.feed(get_state(2));
    const auto prompt = packets_in(sink.wait_for_packets(1));
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_EQ(prompt[0].sequence(), 2) << "the module kept serving";
    // The sink was not cleared, so two packets means the prompt one and the late one. The 10 s
    // limit leaves ample time for a reply due after 2 s.
    const auto all = packets_in(sink.wait_for_packets(2, 10000ms));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].sequence(), 1);
    // The fault uses itself up: its value falls back to 0 after one late reply.
    EXPECT_EQ(lirex::sim::fault_value(LIREX_SIM_FAULT_LATE_REPLY_MS), 0) << "one reply only";
}

TEST_F(FaultTest, StopDropsPendingLateRepliesAndReturnsAtOnce)
{
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LATE_REPLY_MS, 5000), 0);
    session.feed(get_state(1));
    // The clock covers only the stop, which must neither wait for the pending reply nor send it
    // early.
    const auto start = Clock::now();
    session.stop();
    EXPECT_LT(Clock::now() - start, 3000ms) << "long before the late reply's 5 s";
    EXPECT_TRUE(sink.writes().empty());
    session.feed(get_state(2));
    EXPECT_TRUE(sink.writes().empty()) << "a stopped session answers nothing";
}

TEST_F(FaultTest, SplitReplyIsWrittenInPiecesOfTheGivenSize)
{
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_SPLIT_REPLY, 4), 0);
    const WirePacket reply = ask(kGetSensingState, Params().u8(0));
    EXPECT_EQ(reply.status(), 0);
    const auto writes = sink.writes();
    // The 14 bytes leave in pieces of 4, 4, 4 and 2. Only the last piece may be shorter.
    ASSERT_EQ(writes.size(), 4u);  // 14 bytes
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
        EXPECT_EQ(writes[i].size(), 4u);
    }
    EXPECT_EQ(writes.back().size(), 2u);
}

TEST_F(FaultTest, LinkLossFiresOnTheCountedCommandOnce)
{
    // The value counts commands, so the first is served as usual and the second brings the loss.
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_LINK_LOSS, 2), 0);
    EXPECT_EQ(session.feed(get_state(1)), SessionState::Serving);
    // The counted command and one behind it in the same read.
    Bytes two = get_state(2);
    const Bytes third = get_state(3);
    two.insert(two.end(), third.begin(), third.end());
    EXPECT_EQ(session.feed(two), SessionState::LinkLost);
    // The two packets are the replies to commands 1 and 2, as the sink has not been cleared.
    // Command 3 came in the same read but after the loss.
    EXPECT_EQ(packets_in(sink.wait_for_packets(2)).size(), 2u) << "the counted command is answered, the next not";
    EXPECT_EQ(session.feed(get_state(4)), SessionState::LinkLost);
    // The fault has fired and is spent, while the session that met it stays lost. That is why a
    // new session below can serve again.
    EXPECT_EQ(lirex::sim::fault_value(LIREX_SIM_FAULT_LINK_LOSS), 0);

    RecordingSink otherSink;
    lirex::sim::ModuleSession other(otherSink);
    EXPECT_EQ(other.feed(get_state(5)), SessionState::Serving);
}

TEST(FaultRegistry, RefusesUnknownKindsAndImpossibleValuesAndResetClearsAll)
{
    EXPECT_EQ(LirexSim_SetFault(19, 1), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_SetFault(-1, 1), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_DELAY_MS, -5), LIREX_RC_INVALID_ARG);
    // 0x100000 is 1048576 bytes; the 5000 used further up is accepted.
    EXPECT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_OVERSIZED_REPLY, 0x100000), LIREX_RC_INVALID_ARG);

    // Relies on the kinds being consecutive numbers from the first to the last, and on each of
    // them accepting the value 7.
    for (int32_t kind = LIREX_SIM_FAULT_NACK; kind <= LIREX_SIM_FAULT_NO_VIDEO_BRIDGE; ++kind) {
        ASSERT_EQ(LirexSim_SetFault(kind, 7), 0);
    }
    EXPECT_TRUE(lirex::sim::bulk_face_absent());
    EXPECT_TRUE(lirex::sim::hid_face_absent());
    EXPECT_TRUE(lirex::sim::bt_radio_absent());
    EXPECT_TRUE(lirex::sim::video_bridge_absent());
    ASSERT_EQ(LirexSim_Reset(), 0);
    for (int32_t kind = LIREX_SIM_FAULT_NACK; kind <= LIREX_SIM_FAULT_NO_VIDEO_BRIDGE; ++kind) {
        EXPECT_EQ(lirex::sim::fault_value(kind), 0) << kind;
    }
    // Setting the kind NONE clears the other faults as well, not only a full reset.
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NO_HID_FACE, 1), 0);
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0), 0);
    EXPECT_FALSE(lirex::sim::hid_face_absent());
}

using FramingTest = SessionTest;

TEST_F(FramingTest, CommandFedOneByteAtATimeIsAnswered)
{
    const Bytes packet = get_state(17);
    // No single call holds a whole packet, so the session has to keep the unfinished bytes from
    // one call to the next.
    for (uint8_t byte : packet) {
        session.feed(std::span(&byte, 1));
    }
    const auto replies = packets_in(sink.wait_for_packets(1));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence(), 17);
}

TEST_F(FramingTest, NoiseFalseMarkersAndDamagedPacketsAreSkipped)
{
    // The stream mixes five kinds of bytes to skip with two sound requests, numbered 2 and 4. Only
    // these two may be answered.
    Bytes stream{0x11, 0xC0, 0x07, 0x33};   // noise with a marker of a foreign header
    Bytes damaged = get_state(1);
    // XOR with 0xFF flips every bit, so the result can never equal the right checksum.
    damaged.back() ^= 0xFF;                 // wrong checksum: dropped
    stream.insert(stream.end(), damaged.begin(), damaged.end());
    // The parser may discard only this one byte. If it also took the next as part of a header, it
    // would lose the real request behind it.
    stream.push_back(0xC0);                 // a false marker right before a real one
    const Bytes real = get_state(2);
    stream.insert(stream.end(), real.begin(), real.end());
    Bytes toHost = command_packet(kGetSensingState, Params().u8(0).bytes, 3, /*dest=*/2);
    stream.insert(stream.end(), toHost.begin(), toHost.end());  // not addressed to the module
    // A sound request at the end shows that the parser is still in step after the packet for
    // another address.
    const Bytes last = get_state(4);
    stream.insert(stream.end(), last.begin(), last.end());

    session.feed(stream);
    const auto replies = packets_in(sink.wait_for_packets(2));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].sequence(), 2);
    EXPECT_EQ(replies[1].sequence(), 4);
}

TEST_F(FramingTest, MalformedCommandPayloadsGetNoReply)
{
    // The header takes 5 bytes, so index 6 is the second byte of the payload.
    Bytes unequal = get_state(1);
    unequal[6] = 0x09;  // identifier bytes 0x29 0x09
    // The identifier byte went down by 0x20, so the checksum goes up by 0x20 to stay valid,
    // wrapping at 256 if need be. The packet is then refused for its identifier and not for its
    // checksum.
    unequal.back() = static_cast<uint8_t>(unequal.back() + 0x29 - 0x09);
    session.feed(unequal);
    // 0x40 sets the flag bits above sequence number 2, which a request does not carry.
    Bytes flagged = command_packet(kGetSensingState, Params().u8(0).bytes, 0x40 | 2);
    session.feed(flagged);
    // The sound request goes last, and its reply being the only one shows that the two before it
    // were dropped.
    session.feed(get_state(3));
    const auto replies = packets_in(sink.wait_for_packets(1));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sequence(), 3);
}

// Four links at once, each with its own session, SPI device and calibration
// upload: every one reads back exactly what it wrote.
TEST(ConcurrentSessions, FourLinksDoNotCorruptEachOther)
{
    // This test has no fixture, so it resets the shared module itself, here and at its end.
    LirexSim_Reset();
    std::atomic<int> failures{0};
    // Runs once per thread with its own sink, session and sequence counter; only the module behind
    // the sessions and the failure count are shared. Errors are added to the atomic counter and
    // judged after the threads have joined.
    auto client = [&](uint32_t device) {
        RecordingSink sink;
        lirex::sim::ModuleSession session(sink);
        uint8_t sequence = 0;
        auto ask = [&](uint8_t command, const Params& params) {
            sink.clear();
            // Runs from 1 to 63 and then starts at 1 again, so 0 is never sent.
            sequence = sequence % 63 + 1;
            session.feed(command_packet(command, params.bytes, sequence));
            auto replies = packets_in(sink.wait_for_packets(1));
            if (replies.size() != 1 || replies[0].sequence() != sequence || replies[0].status() != 0) {
                ++failures;
                // The zeros stand in for a missing reply and are long enough for every index read
                // below, so a failed request can't cause a read past the end.
                return Bytes(4 + 4 + 4000, 0);
            }
            return replies[0].payload;
        };
        for (int round = 0; round < 30; ++round) {
            // Unique for each link and round: device 1 uses 40 to 69 and device 3 ends at 3 * 40 +
            // 29 = 149, which still fits in a byte.
            const auto tag = static_cast<uint8_t>(device * 40 + round);
            const Bytes values(7, tag);
            ask(kSpiPoke, Params().u32(device).u16(500).u8(7).raw(values));
            const Bytes peek = ask(kSpiPeek, Params().u32(device).u16(500).u8(7));
            // The values read back start behind the first 4 bytes of the payload.
            if (!std::equal(values.begin(), values.end(), peek.begin() + 4)) {
                ++failures;
            }
            // Two-chunk uploads from every link interleave at the module.
            const Bytes block(4000, tag);
            // The first call covers bytes 0 to 4000 and the second 4000 to 5000 of an upload of
            // 5000 bytes. Another link's calls may fall between the two.
            ask(kSetCal, Params().u32(0).u32(4000).u32(5000).raw(block));
            ask(kSetCal, Params().u32(4000).u32(5000).u32(5000).raw(block));
            // Whichever link committed last, the tail is one upload's.
            const Bytes tail = ask(kGetCal, Params().u32(4000).u32(5000));
            // The size is compared first, so the zeros of a failed request are counted as a
            // failure. Then the 1000 bytes behind the first 8 must all be alike; two different
            // tags would mean mixed uploads.
            if (get_le(tail, 4, 4) != 5000 || std::count(tail.begin() + 8, tail.end(), tail[8]) != 1000) {
                ++failures;
            }
            ask(kSetSensingState, Params().u32(round % 2).u8(0));
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t device = 0; device < 4; ++device) {
        threads.emplace_back(client, device);
    }
    // All threads must have ended before the counter and the stored calibration are read, and
    // before the captured locals go away.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const Bytes stored = lirex::sim::virtual_module().calibration();
    ASSERT_EQ(stored.size(), 5000u);
    // Every upload consists of one repeated tag, so 5000 equal bytes can only come from a single
    // link and round.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), stored[0]), 5000) << "one upload, not a mix";
    LirexSim_Reset();
}

}  // namespace
