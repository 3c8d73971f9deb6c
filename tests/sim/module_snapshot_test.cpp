// The virtual module's settings as text: what is saved is loaded back,
// and a damaged text changes nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lirex/lirex_sim.h"
#include "sim/control/virtual_module.h"
#include "sim/tof_settings.h"

namespace {

// Asks twice: the call without a buffer is refused but still tells the length, and the second call
// fills a buffer one byte larger. The string takes exactly the reported length, so that extra byte
// is left out of comparisons.
std::string saved()
{
    size_t needed = 0;
    EXPECT_EQ(LirexSim_SaveState(nullptr, 0, &needed), LIREX_RC_INVALID_ARG);
    std::vector<char> text(needed + 1);
    EXPECT_EQ(LirexSim_SaveState(text.data(), text.size(), &needed), 0);
    return std::string(text.data(), needed);
}

// The virtual module is shared by the whole process, so it is reset before each test and again
// after it, to keep settings from leaking into other tests.
class ModuleSnapshot : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LirexSim_Reset(), 0); }
    void TearDown() override { LirexSim_Reset(); }
};

TEST_F(ModuleSnapshot, WhatIsSavedIsLoadedBack)
{
    using namespace lirex::sim;
    // Almost every value differs from the default, so a setting that is lost on the way shows up.
    // 15 is the largest rise accepted; the next test has 16 refused.
    virtual_module().with_settings([](ModuleSettings& m) {
        m.sensingState = 1;
        m.dataInterface = 2;
        m.txFall = 3;
        m.txRise = 15;
        m.dOutBScale = 17;
        set_spi_register(m, 7, 0xFFFF, 0xAB);
    });
    const Lirex_TofPulsingConfig pulsing{1, 100, 2, 7, 3, 4};
    ASSERT_EQ(LirexSim_SetTofPulsingConfig(&pulsing), 0);
    ASSERT_EQ(LirexSim_SetTofDataFormat(5), 0);
    // The bytes include small ones, whose hex needs a leading zero (0x08 becomes 08), as well as
    // 0x00 and 0xff.
    const uint8_t blob[] = {0x08, 0xd7, 0xd1, 0xfe, 0x00, 0xff};
    ASSERT_EQ(LirexSim_SetCalibration(blob, sizeof blob), 0);
    const std::string text = saved();
    // The newlines on both sides pin the whole line, so 3 15 can't match part of a longer number.
    EXPECT_NE(text.find("\ntx-fall-rise 3 15\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ncalibration 08d7d1fe00ff\n"), std::string::npos) << text;

    ASSERT_EQ(LirexSim_Reset(), 0);
    // Proves that the reset really changed the state; otherwise a load that does nothing would
    // pass.
    ASSERT_NE(saved(), text);
    int32_t bad = -1;
    ASSERT_EQ(LirexSim_LoadState(text.data(), text.size(), &bad), 0);
    EXPECT_EQ(saved(), text);
    // Looks at the settings themselves, since two equal texts alone would not show that the values
    // arrived.
    EXPECT_EQ(tof_settings().pulsing.pulsesPerLine, 100);
    EXPECT_EQ(virtual_module().with_settings([](ModuleSettings& m) { return spi_register(m, 7, 0xFFFF); }), 0xAB);
}

TEST_F(ModuleSnapshot, ADamagedTextChangesNothingAndNamesItsLine)
{
    const std::string good = saved();
    // line is the number the load must report, counted from 1. It is 0 when no single line is at
    // fault, as for an empty text or a missing data-format line.
    struct Case {
        std::string text;
        int32_t line;
    };
    // Changes the first match in a fresh copy of the default text. The searched words must occur
    // in it: if they don't, find gives npos and replace throws.
    const auto replace = [&good](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Most cases change one line of the default text. Several sit just past a limit, such as
    // 4294967296, which is 2^32 and needs 33 bits. When data-format is doubled, the second copy is
    // blamed, which moves the number from 7 to 8.
    const std::vector<Case> cases = {
        {"", 0},
        {"something else\n", 1},
        {good.substr(0, good.size() - 1), 9},  // cut in the calibration line
        {replace("sensing-state 0", "sensing-state x"), 2},
        {replace("sensing-state 0", "sensing-state -1"), 2},
        {replace("dout-b-scale 4096", "dout-b-scale 4294967296"), 5},
        {replace("pulsing 0 120", "pulsing 0 65536"), 6},
        // Values the module would refuse to be set to.
        {replace("sensing-state 0", "sensing-state 2"), 2},
        {replace("data-interface 0", "data-interface 3"), 3},
        {replace("tx-fall-rise 0 0", "tx-fall-rise 0 16"), 4},
        {replace("dout-b-scale 4096", "dout-b-scale 4097"), 5},
        {replace("pulsing 0 120", "pulsing 3 120"), 6},
        {replace("pulsing 0 120", "pulsing 0 0"), 6},
        {replace("pulsing 0 120", "pulsing 0 151"), 6},
        {replace("pulsing 0 120 4", "pulsing 0 120 0"), 6},
        {replace("pulsing 0 120 4", "pulsing 0 120 5"), 6},
        {replace("pulsing 0 120 4 1", "pulsing 0 120 4 65"), 6},
        {replace("data-format 1\n", "data-format 6\n"), 7},
        {replace("data-format 1\n", "data-format 1\ndata-format 2\n"), 8},
        {replace("data-format 1\n", "colour 3\n"), 7},
        {replace("data-format 1\n", ""), 0},
        {replace("spi 4 27 2", "spi 8 27 2"), 8},
        {replace("spi 4 27 2", "spi 4 65536 2"), 8},
        {replace("spi 4 27 2", "spi 4 27 256"), 8},
        {replace("calibration 08", "calibration 0g"), 9},
        {replace("calibration 08", "calibration 8"), 9},
    };
    // Moves the module away from its defaults, so a failed load that resets it, or applies the
    // lines before the bad one, is noticed.
    ASSERT_EQ(LirexSim_SetTofDataFormat(3), 0);
    const std::string before = saved();
    for (const auto& c : cases) {
        int32_t bad = -1;
        EXPECT_EQ(LirexSim_LoadState(c.text.data(), c.text.size(), &bad), LIREX_RC_INVALID_ARG) << c.text.substr(0, 80);
        EXPECT_EQ(bad, c.line) << c.text.substr(0, 80);
        EXPECT_EQ(saved(), before);
    }
    // 131074 valid hex digits make 65537 bytes, so the length is the only thing wrong. The null
    // third argument shows that the line number is optional.
    std::string huge = good.substr(0, good.find("calibration ")) + "calibration " + std::string(2 * 65537, '0') + "\n";
    EXPECT_EQ(LirexSim_LoadState(huge.data(), huge.size(), nullptr), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_LoadState(nullptr, 0, nullptr), LIREX_RC_INVALID_ARG);
}

}  // namespace
