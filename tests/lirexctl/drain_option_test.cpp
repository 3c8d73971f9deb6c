/*
 * Checks how link_from picks the reply drain time: from --virtual when --drain is absent,
 * otherwise from the value given.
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
    EXPECT_EQ(Link({"--virtual"}).drain_ms, 0u);
    EXPECT_EQ(Link({}).drain_ms, 1000u);
    EXPECT_EQ(Link({"--port", "/dev/ttyUSB0"}).drain_ms, 1000u);
    // An explicit value wins over the short default of the virtual module.
    EXPECT_EQ(Link({"--virtual", "--drain", "1000"}).drain_ms, 1000u);
    EXPECT_EQ(Link({"--drain", "0"}).drain_ms, 0u);
    // 1001 is one above the limit, "-1" is taken as the value of --drain and refused, and "fast"
    // is no number.
    for (const char* bad : {"1001", "-1", "fast"}) {
        try {
            Link({"--drain", bad});
            ADD_FAILURE() << "accepted --drain " << bad;
        } catch (const ToolError& e) {
            EXPECT_EQ(e.code(), kExitUsage) << bad;
        }
    }
}

}  // namespace
}  // namespace lirexctl
