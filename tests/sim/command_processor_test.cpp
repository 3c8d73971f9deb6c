// The control processor's commands, spoken to a session in raw LRCP bytes.
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "session_fixture.h"
#include "sim/control/virtual_module.h"
#include "sim/tof_settings.h"

namespace {

using namespace simtest;

// From 0x1B on the commands come in pairs, with the get one above its set: 0x25 sets the scale and
// 0x26 reads it. The two SPI commands are the other way round, reading first.
enum : uint8_t {
    kSpiPeek = 0x00,
    kSpiPoke = 0x01,
    kSetSensingState = 0x1B,
    kGetSensingState = 0x1C,
    kSetDataInterface = 0x1D,
    kGetDataInterface = 0x1E,
    kSetPulsing = 0x1F,
    kGetPulsing = 0x20,
    kSetDataFormat = 0x21,
    kGetDataFormat = 0x22,
    kSetFallRise = 0x23,
    kGetFallRise = 0x24,
    kSetScale = 0x25,
    kGetScale = 0x26,
    kSetCal = 0x27,
    kGetCal = 0x28,
};
// The status for a known command with bad parameters; an unknown command is answered with 0xFE
// instead.
constexpr uint8_t kRefused = 0xFA;

// Builds the parameters of kSetPulsing in wire order. The pulse count is 16 bits wide between
// 32-bit values and the selector byte comes last, which makes 4 + 2 + 4 * 4 + 1 = 23 bytes.
Params pulsing(uint32_t mode, uint32_t pulses, uint32_t interleave, uint32_t param, uint32_t e1, uint32_t e2,
               uint32_t selector = 0)
{
    return Params().u32(mode).u16(pulses).u32(interleave).u32(param).u32(e1).u32(e2).u8(selector);
}

// Lays the values out one after another, four bytes each with the lowest first: 4096 becomes 00 10
// 00 00.
Bytes le32s(std::initializer_list<uint32_t> values)
{
    Bytes out;
    for (uint32_t v : values) {
        put_le(out, v, 4);
    }
    return out;
}

using CommandTest = SessionTest;

TEST_F(CommandTest, RepliesEchoIdentifierSequenceAndCarryPowerOnDefaults)
{
    struct Case {
        uint8_t command;
        Bytes data;
    };
    // The 16-bit pulse count sits between 32-bit values, so this reply is put together in three
    // steps. The count lands at offset 4, where the tests below read it; the whole is 22 bytes.
    Bytes defaultPulsing = le32s({0});
    put_le(defaultPulsing, 120, 2);
    const Bytes rest = le32s({4, 1, 0, 0});
    defaultPulsing.insert(defaultPulsing.end(), rest.begin(), rest.end());
    const Case cases[] = {
        {kGetSensingState, le32s({0})}, {kGetDataInterface, le32s({0})}, {kGetPulsing, defaultPulsing},
        {kGetDataFormat, le32s({1})},   {kGetFallRise, le32s({0, 0})},    {kGetScale, le32s({4096})},
    };
    for (const auto& c : cases) {
        // Selector 2 is accepted when reading, although a set command refuses it.
        const WirePacket reply = ask(c.command, Params().u8(2));
        // The cast makes the trace show a number; a uint8_t would print as a character.
        SCOPED_TRACE(int(c.command));
        EXPECT_EQ(reply.dest, 2);
        EXPECT_EQ(reply.source, 0);
        EXPECT_EQ(reply.protocol, 1);
        // The identifier is repeated in the first two payload bytes. 0x29 is the one ask() uses
        // when none is given.
        EXPECT_EQ(reply.payload[0], 0x29);
        EXPECT_EQ(reply.payload[1], 0x29);
        EXPECT_EQ(reply.flags(), 1);
        EXPECT_EQ(reply.sequence(), last_sequence());
        EXPECT_EQ(reply.status(), 0);
        // Copied into Bytes so that one comparison covers both length and content.
        EXPECT_EQ(Bytes(reply.data().begin(), reply.data().end()), c.data);
    }
}

TEST_F(CommandTest, SettingsAreReadBackInTheirReplyLayout)
{
    struct Case {
        uint8_t set;
        Params params;
        uint8_t get;
        Bytes data;
    };
    // The same values as in the pulsing case below, without the selector: a reply does not carry
    // it.
    Bytes pulsingData = le32s({2});
    put_le(pulsingData, 150, 2);
    const Bytes rest = le32s({2, 64, 7, 9});
    pulsingData.insert(pulsingData.end(), rest.begin(), rest.end());
    // Most values sit on the upper limit of their range: state 1, interface 2, mode 2, 150 pulses,
    // parameter 64, format 5, fall 15, scale 4096. The next test but one refuses each of them plus
    // one. Scale 4096 is also the power-on value, so the case with 0 is what shows that a scale is
    // stored.
    const Case cases[] = {
        {kSetSensingState, Params().u32(1).u8(1), kGetSensingState, le32s({1})},
        {kSetDataInterface, Params().u32(2).u8(0), kGetDataInterface, le32s({2})},
        {kSetPulsing, pulsing(2, 150, 2, 64, 7, 9), kGetPulsing, pulsingData},
        {kSetDataFormat, Params().u32(5).u8(0), kGetDataFormat, le32s({5})},
        {kSetFallRise, Params().u32(15).u32(3).u8(0), kGetFallRise, le32s({15, 3})},
        {kSetScale, Params().u32(4096).u8(0), kGetScale, le32s({4096})},
        {kSetScale, Params().u32(0).u8(0), kGetScale, le32s({0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.set));
        const WirePacket ack = ask(c.set, c.params);
        EXPECT_EQ(ack.status(), 0);
        EXPECT_EQ(ack.payload.size(), 4u) << "a setting's reply carries no data";
        const WirePacket reply = ask(c.get, Params().u8(0));
        EXPECT_EQ(Bytes(reply.data().begin(), reply.data().end()), c.data);
    }
}

// Commands and the simulator's C functions work on the same settings. The first half sets by
// command and reads through tof_settings(); the second sets through the functions and reads by
// command.
TEST_F(CommandTest, PulsingAndFormatAreTheSettingsTheVideoBridgeReads)
{
    ASSERT_EQ(ask(kSetPulsing, pulsing(1, 64, 2, 3, 0, 0)).status(), 0);
    ASSERT_EQ(ask(kSetDataFormat, Params().u32(3).u8(0)).status(), 0);
    const auto settings = lirex::sim::tof_settings();
    EXPECT_EQ(settings.pulsing.pulsesPerLine, 64);
    EXPECT_EQ(settings.pulsing.interleave, 2u);
    EXPECT_EQ(settings.dataFormat, 3u);

    const Lirex_TofPulsingConfig fromTest{0, 32, 1, 0, 0, 0};
    ASSERT_EQ(LirexSim_SetTofPulsingConfig(&fromTest), 0);
    ASSERT_EQ(LirexSim_SetTofDataFormat(2), 0);
    // Offset 4 skips the 32-bit mode in front of the pulse count.
    EXPECT_EQ(get_le(ask(kGetPulsing, Params().u8(0)).data(), 4, 2), 32u);
    EXPECT_EQ(get_le(ask(kGetDataFormat, Params().u8(0)).data(), 0, 4), 2u);
}

TEST_F(CommandTest, OutOfRangeValuesAreRefusedAndChangeNothing)
{
    struct Case {
        const char* what;
        uint8_t command;
        Params params;
        uint8_t status;
    };
    // Each row breaks one rule and keeps the rest valid, so a refusal points at that rule.
    // 0xFFFFFFFF is -1 when taken as signed. The short list has 2 bytes where scale and selector
    // need 5, and the poke claims 3 bytes but brings 1.
    const Case cases[] = {
        {"state 2", kSetSensingState, Params().u32(2).u8(0), kRefused},
        {"set selector 2", kSetSensingState, Params().u32(1).u8(2), kRefused},
        {"get selector 3", kGetSensingState, Params().u8(3), kRefused},
        {"interface 3", kSetDataInterface, Params().u32(3).u8(0), kRefused},
        {"mode 3", kSetPulsing, pulsing(3, 120, 4, 1, 0, 0), kRefused},
        {"pulses 0", kSetPulsing, pulsing(0, 0, 4, 1, 0, 0), kRefused},
        {"pulses 151", kSetPulsing, pulsing(0, 151, 4, 1, 0, 0), kRefused},
        {"interleave 0", kSetPulsing, pulsing(0, 120, 0, 1, 0, 0), kRefused},
        {"interleave 5", kSetPulsing, pulsing(0, 120, 5, 1, 0, 0), kRefused},
        {"pulsing param 65", kSetPulsing, pulsing(0, 120, 4, 65, 0, 0), kRefused},
        {"negative extra1", kSetPulsing, pulsing(0, 120, 4, 1, 0xFFFFFFFF, 0), kRefused},
        {"format 6", kSetDataFormat, Params().u32(6).u8(0), kRefused},
        {"fall 16", kSetFallRise, Params().u32(16).u32(0).u8(0), kRefused},
        {"rise 16", kSetFallRise, Params().u32(0).u32(16).u8(0), kRefused},
        {"scale 4097", kSetScale, Params().u32(4097).u8(0), kRefused},
        {"short parameter list", kSetScale, Params().u16(1), kRefused},
        {"no selector", kGetScale, Params(), kRefused},
        {"spi device 8", kSpiPeek, Params().u32(8).u16(0).u8(1), kRefused},
        {"spi count 0", kSpiPeek, Params().u32(0).u16(0).u8(0), kRefused},
        {"spi count 8", kSpiPoke, Params().u32(0).u16(0).u8(8).raw(Bytes(8, 1)), kRefused},
        {"poke without its bytes", kSpiPoke, Params().u32(0).u16(0).u8(3).u8(1), kRefused},
        {"unknown command", 0x42, Params().u8(0), 0xFE},
    };
    for (const auto& c : cases) {
        const WirePacket reply = ask(c.command, c.params);
        EXPECT_EQ(reply.status(), c.status) << c.what;
        // A refusal is the bare four-byte payload, for get commands too.
        EXPECT_EQ(reply.payload.size(), 4u) << c.what;
    }
    // The power-on values must still be there. The row with selector 2 asked for state 1, so a
    // handler that stored the state before checking the selector would show up here.
    EXPECT_EQ(get_le(ask(kGetSensingState, Params().u8(0)).data(), 0, 4), 0u);
    EXPECT_EQ(get_le(ask(kGetPulsing, Params().u8(0)).data(), 4, 2), 120u);
    EXPECT_EQ(get_le(ask(kGetScale, Params().u8(0)).data(), 0, 4), 4096u);
}

TEST_F(CommandTest, SpiRegistersAreKeptPerDeviceAndAddress)
{
    // The count asks for one register, yet seven bytes come back.
    WirePacket reply = ask(kSpiPeek, Params().u32(4).u16(27).u8(1));
    EXPECT_EQ(Bytes(reply.data().begin(), reply.data().end()), (Bytes{0x02, 0, 0, 0, 0, 0, 0}))
        << "power-on interleave register";

    const Bytes values{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x17};
    // Seven bytes are sent with a count of 3. The peek then starts one address lower, at 99, so
    // its answer shows the untouched register before the three written ones and the unwritten ones
    // from 103 on.
    ASSERT_EQ(ask(kSpiPoke, Params().u32(1).u16(100).u8(3).raw(values)).status(), 0);
    reply = ask(kSpiPeek, Params().u32(1).u16(99).u8(1));
    EXPECT_EQ(Bytes(reply.data().begin(), reply.data().end()), (Bytes{0, 0xA1, 0xB2, 0xC3, 0, 0, 0}))
        << "only count bytes are written; a peek always answers seven";
    // The same address on device 2 must not see what was written to device 1.
    reply = ask(kSpiPeek, Params().u32(2).u16(100).u8(7));
    EXPECT_EQ(Bytes(reply.data().begin(), reply.data().end()), Bytes(7, 0)) << "another device";

    // At the top of the address space the registers that do not exist read 0.
    ASSERT_EQ(ask(kSpiPoke, Params().u32(3).u16(0xFFFE).u8(4).raw(values)).status(), 0);
    // Four bytes were poked at 0xFFFE, but the address space ends at 0xFFFF: the first two are
    // stored and the others dropped, with no error status.
    reply = ask(kSpiPeek, Params().u32(3).u16(0xFFFE).u8(7));
    EXPECT_EQ(Bytes(reply.data().begin(), reply.data().end()), (Bytes{0xA1, 0xB2, 0, 0, 0, 0, 0}));
    // A poke that wrapped around would have left 0xC3 here.
    reply = ask(kSpiPeek, Params().u32(3).u16(0).u8(1));
    EXPECT_EQ(reply.data()[0], 0) << "no wrap-around to address 0";
}

// The reply's source follows the address the command was sent to, and the identifier is echoed as
// before. The register reads the same power-on value as through the default address.
TEST_F(CommandTest, CommandsToTheMcuAreAnsweredFromItsId)
{
    const WirePacket reply = ask(kSpiPeek, Params().u32(4).u16(27).u8(1), /*dest=*/3, /*identifier=*/0x09);
    EXPECT_EQ(reply.source, 3);
    EXPECT_EQ(reply.payload[0], 0x09);
    EXPECT_EQ(reply.payload[1], 0x09);
    EXPECT_EQ(reply.data()[0], 0x02);
}

// The calibration block, written and read the way the host's library moves
// it: chunks of 4000 bytes, the last one shorter, each write padded to 4000.
class CalibrationTest : public SessionTest {
protected:
    // Sends the blob from front to back, as the module expects. 9000 bytes go out as 0-4000,
    // 4000-8000 and 8000-9000. An empty blob sends nothing. A failed ASSERT leaves this helper but
    // not the test that called it.
    void write_blob(const Bytes& blob)
    {
        const uint32_t size = static_cast<uint32_t>(blob.size());
        for (uint32_t start = 0; start < size; start += 4000) {
            const uint32_t end = size - start <= 4000 ? size : start + 4000;
            Bytes block(blob.begin() + start, blob.begin() + end);
            // The block is filled up with zeros to 4000 bytes; end tells the module how many of
            // them count.
            block.resize(4000, 0);
            ASSERT_EQ(ask(kSetCal, Params().u32(start).u32(end).u32(size).raw(block)).status(), 0) << start;
        }
    }

    // Reads the block chunk by chunk and reports the number of requests. The size is not known
    // beforehand: it arrives with the first reply.
    Bytes read_blob(int* chunks)
    {
        Bytes blob;
        uint32_t total = 0;
        *chunks = 0;
        for (uint32_t start = 0;; start += 4000) {
            // The first request asks for a full 4000 since total is still unknown. After that,
            // with total 9000 and start 8000, 12000 is past the end and 9000 % 4000 = 1000 is
            // requested. A remainder of 0 cannot be requested: with total 8000, the request at
            // 4000 ends exactly on it and takes 4000.
            const uint32_t length = start == 0 ? 4000 : (start + 4000 > total ? total % 4000 : 4000);
            const WirePacket reply = ask(kGetCal, Params().u32(start).u32(start + length));
            ++*chunks;
            EXPECT_EQ(reply.status(), 0);
            // A reply holds the total in four bytes and then as many bytes as were asked for, even
            // beyond the end of the block.
            EXPECT_EQ(reply.data().size(), 4 + length);
            total = get_le(reply.data(), 0, 4);
            blob.insert(blob.end(), reply.data().begin() + 4, reply.data().end());
            if (start + length >= total) {
                // Cuts off the filling that the first reply carries when the block is shorter than
                // 4000 bytes.
                blob.resize(total);
                return blob;
            }
        }
    }
};

TEST_F(CalibrationTest, BlocksRoundTripInChunks)
{
    // One exact chunk, one byte more, a short third chunk, and the largest size allowed. These
    // take 1, 2, 3 and 17 requests.
    for (uint32_t size : {4000u, 4001u, 9000u, 65536u}) {
        SCOPED_TRACE(size);
        Bytes blob(size);
        for (uint32_t i = 0; i < size; ++i) {
            // One chunk further on, the value moves by 28000 modulo 256 = 96, so swapped
            // neighbouring chunks are noticed. Adding size makes each round's data differ from
            // that of the round before.
            blob[i] = static_cast<uint8_t>(i * 7 + size);
        }
        write_blob(blob);
        int chunks = 0;
        EXPECT_EQ(read_blob(&chunks), blob);
        EXPECT_EQ(chunks, int((size + 3999) / 4000));
        EXPECT_EQ(lirex::sim::virtual_module().calibration(), blob);
    }
}

// A null pointer is accepted together with size 0, and this empties the block. Reading still
// returns the 4000 bytes asked for after the total, so a reader has to go by the total.
TEST_F(CalibrationTest, EmptyBlockReadsAsTotalZero)
{
    ASSERT_EQ(LirexSim_SetCalibration(nullptr, 0), 0);
    const WirePacket reply = ask(kGetCal, Params().u32(0).u32(4000));
    EXPECT_EQ(reply.status(), 0);
    EXPECT_EQ(get_le(reply.data(), 0, 4), 0u);
    EXPECT_EQ(reply.data().size(), 4004u);
}

TEST_F(CalibrationTest, FactoryBlobHoldsOneHundredDepthCorrections)
{
    int chunks = 0;
    const Bytes blob = read_blob(&chunks);
    // 24 bytes of header, two section entries of 20 bytes and 100 floats. The check is fatal
    // because the offsets below rely on this size.
    ASSERT_EQ(blob.size(), 24u + 40u + 400u);
    EXPECT_EQ(get_le(blob, 0, 4), 0xFED1D708u);
    EXPECT_EQ(blob[4], 2);
    const uint32_t sections = get_le(blob, 8, 4);
    ASSERT_EQ(sections, 2u);
    // The last entry starts at 24 + 20 * 1 = 44, and its data at 64, right behind the entries.
    const size_t last = 24 + 20 * (sections - 1);
    EXPECT_EQ(get_le(blob, last, 4), 5u);
    EXPECT_EQ(get_le(blob, last + 4, 4), 400u);
    for (size_t i = 0; i < 100; ++i) {
        float value;
        // memcpy reads the float without asking for an aligned address or breaking the aliasing
        // rules.
        std::memcpy(&value, blob.data() + 64 + 4 * i, 4);
        EXPECT_GE(value, 0.0f);
        EXPECT_LT(value, 10.0f);
    }
}

TEST_F(CalibrationTest, BadChunksAreRefusedAndAHalfWrittenBlockNeverShows)
{
    // A copy of the block, so that later changes in the module would show in the comparisons.
    const Bytes before = lirex::sim::virtual_module().calibration();
    const Bytes block(4000, 0x5A);
    struct Case {
        const char* what;
        uint32_t start, end, total;
    };
    // No upload is open here, so a chunk that starts at 4000 has nothing to continue. The other
    // rows break a limit on the chunk or the total, by a single byte for 4001 and 65537.
    const Case cases[] = {
        {"not from the start", 4000, 8000, 9000}, {"end past total", 0, 4000, 3000},
        {"chunk over 4000", 0, 4001, 9000},       {"empty chunk", 0, 0, 9000},
        {"total over 65536", 0, 4000, 65537},     {"total zero", 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(kSetCal, Params().u32(c.start).u32(c.end).u32(c.total).raw(block)).status(), kRefused)
            << c.what;
    }
    // The range says 4000 bytes but 100 are sent.
    EXPECT_EQ(ask(kSetCal, Params().u32(0).u32(4000).u32(9000).raw(Bytes(100, 1))).status(), kRefused)
        << "chunk shorter than it claims";

    // First chunk of 9000 accepted; a skipped chunk spoils the upload.
    ASSERT_EQ(ask(kSetCal, Params().u32(0).u32(4000).u32(9000).raw(block)).status(), 0);
    EXPECT_EQ(lirex::sim::virtual_module().calibration(), before) << "not stored before the last chunk";
    // Leaves out 4000-8000. Chunks have to follow each other without a gap.
    EXPECT_EQ(ask(kSetCal, Params().u32(8000).u32(9000).u32(9000).raw(block)).status(), kRefused);
    // This would have been the right second chunk, but the gap has ended the upload, so it is
    // refused too.
    EXPECT_EQ(ask(kSetCal, Params().u32(4000).u32(8000).u32(9000).raw(block)).status(), kRefused)
        << "the upload was abandoned";
    EXPECT_EQ(lirex::sim::virtual_module().calibration(), before);

    struct Read {
        const char* what;
        uint32_t start, end;
    };
    // The first range is 537 bytes long, so it breaks the limit on the end and not the one on the
    // length.
    for (const Read& r : {Read{"end past 65536", 65000, 65537}, Read{"start at end", 10, 10},
                          Read{"over 4000", 0, 4001}}) {
        EXPECT_EQ(ask(kGetCal, Params().u32(r.start).u32(r.end)).status(), kRefused) << r.what;
    }
    // block holds just 4000 bytes, so the size has to be refused before any data is read;
    // otherwise the call would run past the array.
    EXPECT_EQ(LirexSim_SetCalibration(block.data(), 65537), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_SetCalibration(nullptr, 10), LIREX_RC_INVALID_ARG);
}

}  // namespace
