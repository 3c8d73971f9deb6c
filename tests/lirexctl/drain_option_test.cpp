/*
 * Checks how link options become a LinkChoice. Each helper parses tokens with its own small option
 * table and hands the result to link_from, which fills in defaults and refuses bad combinations.
 * The tests read the fields of the choice, or expect a ToolError with the usage exit code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "session.h"
#include "tool_error.h"

namespace lirexctl {
namespace {

LinkChoice Link(const std::vector<std::string>& tokens)
{
    return link_from(CommandLine(tokens, {{"--virtual", false}, {"--port", true}, {"--drain", true}}));
}

TEST(DrainOption, ShortAgainstTheVirtualModuleTheFullSecondAgainstARealOne)
{
    // The default depends on the link: 0 with --virtual, 1000 otherwise. An explicit --drain wins
    // in both directions.
    EXPECT_EQ(Link({"--virtual"}).drain_ms, 0u);
    EXPECT_EQ(Link({}).drain_ms, 1000u);
    EXPECT_EQ(Link({"--port", "/dev/ttyUSB0"}).drain_ms, 1000u);
    EXPECT_EQ(Link({"--virtual", "--drain", "1000"}).drain_ms, 1000u);
    EXPECT_EQ(Link({"--drain", "0"}).drain_ms, 0u);
    // 1000 is the upper limit, so 1001 is just outside it.
    for (const char* bad : {"1001", "-1", "fast"}) {
        try {
            Link({"--drain", bad});
            ADD_FAILURE() << "accepted --drain " << bad;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.code(), kExitUsage) << bad;
        }
    }
}

LinkChoice ModuleLink(const std::vector<std::string>& tokens)
{
    // Unlike in Link, --virtual may be followed by a count here.
    return link_from(CommandLine(tokens, {{"--virtual", false, true}, {"--port", true}, {"--module", true},
                                          {"--serial-number", true}}));
}

// --module: one picks the USB module for every command, as --serial-number
// does; several keep their order and prefixes; contradictions are refused.
TEST(ModuleOption, PicksAreKeptInOrderAndContradictionsRefused)
{
    // A single pick also fills usb_serial, besides being kept in modules.
    const LinkChoice one = ModuleLink({"--module", "LXV-0002"});
    EXPECT_EQ(one.usb_serial, "LXV-0002");
    ASSERT_EQ(one.modules.size(), 1u);
    const LinkChoice two = ModuleLink({"--virtual", "3", "--module", "LXV-0003=/front", "--module", "LXV-0001"});
    EXPECT_EQ(two.virtual_count, 3u);
    EXPECT_EQ(two.usb_serial, "") << "several: the default module stays unchosen";
    ASSERT_EQ(two.modules.size(), 2u);
    EXPECT_EQ(two.modules[0].serial, "LXV-0003");
    EXPECT_EQ(two.modules[0].prefix, "/front");
    EXPECT_EQ(two.modules[1].serial, "LXV-0001");
    EXPECT_EQ(two.modules[1].prefix, "");
    // Refused are a module together with a serial port or a second way to choose it, an empty
    // prefix or serial number, the same module twice even with another prefix, and virtual counts
    // of 0 and 9.
    const std::vector<std::vector<std::string>> bad = {
        {"--module", "A", "--port", "/dev/ttyUSB0"}, {"--module", "A", "--serial-number", "B"},
        {"--module", "A="},                          {"--module", "=/front"},
        {"--module", "A", "--module", "A=/x"},       {"--virtual", "9"},
        {"--virtual", "0"}};
    for (const auto& tokens : bad) {
        try {
            ModuleLink(tokens);
            // Prints two tokens, so every row above needs at least two.
            ADD_FAILURE() << "accepted " << tokens[0] << " " << tokens[1] << " ...";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.code(), kExitUsage) << tokens[1];
        }
    }
}

}  // namespace
}  // namespace lirexctl
