/*
 * Checks how the tool turns its argument tokens into numbers, options and positionals. The number
 * parsers take a text, a name for the message and an inclusive range. CommandLine sorts a token
 * list by a table of option specs and then answers lookups by option name. Bad input is reported
 * by throwing ToolError, and the tests look at its exit code or its exact text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "tool_error.h"

namespace lirexctl {
namespace {

TEST(ParseUnsigned, AcceptsDecimalAndHexWithinTheRange)
{
    struct Case {
        const char* text;
        uint64_t lo, hi;
        bool ok;
        uint64_t value;
    };
    // Each row gives the text, the range, whether it is accepted and the value. A leading zero
    // does not mean octal, so 08 is 8, while 0x1b is 27. Signs are refused, even a plus, and so is
    // a number too large for 64 bits.
    const std::vector<Case> cases = {
        {"0", 0, 1, true, 0},         {"1", 0, 1, true, 1},     {"2", 0, 1, false, 0},
        {"4096", 0, 4096, true, 4096}, {"4097", 0, 4096, false, 0}, {"0x1b", 0, 65535, true, 27},
        {"08", 0, 10, true, 8},        {"", 0, 10, false, 0},     {"1x", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},       {"+1", 0, 10, false, 0},   {"99999999999999999999", 0, 10, false, 0},
        {"0", 1, 150, false, 0},       {"150", 1, 150, true, 150}, {"151", 1, 150, false, 0},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_EQ(parse_unsigned(c.text, "v", c.lo, c.hi), c.value) << c.text;
        } else {
            try {
                // The name and both limits appear in the message: 151 against 1..150 gives "pulses
                // per line must be 1..150 (got '151')".
                parse_unsigned(c.text, "pulses per line", c.lo, c.hi);
                ADD_FAILURE() << "accepted '" << c.text << "'";
            } catch (const ToolError& e) {
                EXPECT_EQ(e.code(), kExitUsage);
                EXPECT_EQ(std::string(e.what()), "pulses per line must be " + std::to_string(c.lo) + ".." +
                                                     std::to_string(c.hi) + " (got '" + c.text + "')");
            }
        }
    }
}

TEST(ParseSigned, ExtrasMustNotBeNegative)
{
    // With INT32_MAX as the upper limit the message says "0 or more" and does not print the limit,
    // though it still applies: 2147483648 is one too many.
    EXPECT_EQ(parse_signed("7", "extra1", 0, INT32_MAX), 7);
    try {
        parse_signed("-1", "extra1", 0, INT32_MAX);
        FAIL();
    } catch (const ToolError& e) {
        EXPECT_EQ(std::string(e.what()), "extra1 must be 0 or more (got '-1')");
    }
    EXPECT_THROW(parse_signed("2147483648", "extra1", 0, INT32_MAX), ToolError);
}

TEST(CommandLine, SortsOptionsAndPositionalsAnywhere)
{
    const std::vector<OptionSpec> specs = {{"--virtual", false}, {"--frames", true}, {"--output", true}};
    // -5 counts as a positional although it starts with a dash, whereas -x is refused as an
    // unknown option in the next test. After the bare -- even --x is a positional.
    const CommandLine line({"a.pcd", "--frames", "3", "--virtual", "--output=out", "-5", "--", "--x"}, specs);
    EXPECT_TRUE(line.has("--virtual"));
    EXPECT_EQ(line.value("--frames"), "3");
    EXPECT_EQ(line.value("--output"), "out");
    EXPECT_EQ(line.positionals(), (std::vector<std::string>{"a.pcd", "-5", "--x"}));
}

TEST(CommandLine, UnknownOptionsAndMissingValuesAreUsageErrors)
{
    const std::vector<OptionSpec> specs = {{"--frames", true}, {"--virtual", false}};
    for (const auto& tokens : std::vector<std::vector<std::string>>{
             {"--frame", "3"}, {"--frames"}, {"--virtual=1"}, {"-x"}}) {
        try {
            CommandLine line(tokens, specs);
            ADD_FAILURE() << "accepted " << tokens[0];
        } catch (const ToolError& e) {
            EXPECT_EQ(e.code(), kExitUsage) << tokens[0];
        }
    }
}

// A count that may follow an option (--virtual 4), and a second spelling
// whose values join the first one's in order.
TEST(CommandLine, OptionalCountsAndAliases)
{
    const std::vector<OptionSpec> specs = {
        {"--virtual", false, true}, {"--module", true}, {"-m", true, false, "--module"}, {"--frames", true}};
    const CommandLine counted({"--virtual", "4", "list"}, specs);
    EXPECT_EQ(counted.value("--virtual"), "4");
    EXPECT_EQ(counted.positionals(), (std::vector<std::string>{"list"}));
    // Only the token right after the option can be its count. Here that is "list", so the option
    // has no value and the later 3 stays a positional.
    const CommandLine bare({"--virtual", "list", "3"}, specs);
    EXPECT_EQ(bare.value("--virtual"), "");
    EXPECT_EQ(bare.positionals(), (std::vector<std::string>{"list", "3"}));
    EXPECT_EQ(CommandLine({"--virtual=2"}, specs).value("--virtual"), "2");
    const CommandLine picks({"-m", "A", "stream", "--module", "B=/front", "-m", "C"}, specs);
    EXPECT_EQ(picks.values("--module"), (std::vector<std::string>{"A", "B=/front", "C"}));
    // Values given with -m are filed under --module, so lookups have to use that name.
    EXPECT_FALSE(picks.has("-m"));
    EXPECT_TRUE(picks.values("--frames").empty());
    // A value joined with = must be a number; unlike "list" above, "two" cannot be passed on as a
    // positional. -m needs a value just as --module does.
    for (const auto& tokens : std::vector<std::vector<std::string>>{{"--virtual=two"}, {"-m"}}) {
        try {
            CommandLine line(tokens, specs);
            ADD_FAILURE() << "accepted " << tokens[0];
        } catch (const ToolError& e) {
            EXPECT_EQ(e.code(), kExitUsage) << tokens[0];
        }
    }
}

}  // namespace
}  // namespace lirexctl
