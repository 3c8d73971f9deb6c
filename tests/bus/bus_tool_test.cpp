// lirexctl publish and echo as a user meets them: bad command lines are
// refused with one line and their exit code before anything is opened, and
// echo gives up on a topic nobody publishes within its time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_tool.h"

namespace lirexctl::test {
namespace {

TEST(BusCommands, BadInputGivesOneLineAndItsExitCode)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {{"--virtual", "publish", "--prefix", "lirex"}, 2, "--prefix \"lirex\" must begin with '/'"},
        {{"--virtual", "publish", "--prefix", "/a//b"}, 2, "must not hold \"//\""},
        {{"--virtual", "publish", "--prefix", "/lirex/"}, 2, "must not end with '/'"},
        {{"--virtual", "publish", "--domain", "233"}, 2, "--domain must be 0..232"},
        {{"--virtual", "publish", "--rate", "0"}, 2, "--rate must be 1..1000"},
        {{"--virtual", "publish", "--frames", "0"}, 2, "--frames must be 1.."},
        {{"--virtual", "publish", "--frame-id", ""}, 1, "frame id must not be empty"},
        {{"--virtual", "publish", "extra"}, 2, "publish takes no arguments"},
        {{"echo"}, 2, "echo needs one TOPIC"},
        {{"echo", "/a", "/b"}, 2, "echo needs one TOPIC"},
        {{"echo", "lirex/points"}, 2, "TOPIC \"lirex/points\" must begin with '/'"},
        {{"echo", "/"}, 2, "names no topic"},
        {{"echo", "/lirex/points", "--count", "0"}, 2, "--count must be 1.."},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        const ToolRun run = run_tool(c.args, 30);
        EXPECT_EQ(run.exit_code, c.code) << label << "\nstderr: " << run.err;
        const auto lines = lines_of(run.err);
        ASSERT_EQ(lines.size(), 1u) << label << "\nstderr: " << run.err;
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << label << ": " << lines[0];
    }
}

TEST(BusCommands, EchoWithoutAPublisherEndsWithNoDeviceAtItsLimit)
{
    const ToolRun run = run_tool({"echo", "/nobody/points", "--seconds", "1", "--domain", "91"}, 30);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_NE(run.err.find("no publisher of /nobody/points in domain 91 within 1 s"), std::string::npos) << run.err;
}

TEST(BusCommands, PublishWaitingForSubscribersEndsWithNoDeviceAtItsLimit)
{
    const ToolRun run =
        run_tool({"--virtual", "publish", "--wait-subscribers", "1", "--seconds", "1", "--domain", "92"}, 60);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_NE(run.err.find("no subscriber of /lirex/points within 1 s"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace lirexctl::test
