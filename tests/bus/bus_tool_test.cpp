// lirexctl publish and echo as a user meets them: bad command lines are
// refused with one line and their exit code before anything is opened,
// waits end at their limits, and Ctrl-C ends publishing at once with the
// totals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "run_tool.h"

namespace lirexctl::test {
namespace {

// Each row holds a command line, the exit code it must give and a fragment of the message. Asking
// for exactly one line on standard error rules out a usage text or a second message following the
// refusal.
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
        {{"--virtual", "publish", "--frame-id", ""}, 2, "--frame-id \"\" must not be empty"},
        {{"--virtual", "publish", "--pose", "0,0,0,0,0,0"}, 2, "--pose needs --parent-frame"},
        {{"--virtual", "publish", "--parent-frame", "base_link", "--pose", "1,2,3"}, 2, "six numbers"},
        {{"--virtual", "publish", "--parent-frame", "base_link", "--pose", "1,2,3,4,5,x"}, 2, "\"x\", which is not"},
        {{"--virtual", "publish", "--parent-frame", "/base_link"}, 2, "must not begin with '/'"},
        {{"--virtual", "publish", "--ros-distro", "iron"}, 2, "--ros-distro must be humble or jazzy"},
        {{"--virtual", "publish", "extra"}, 2, "publish takes no arguments"},
        {{"echo"}, 2, "echo needs one TOPIC"},
        {{"echo", "/a", "/b"}, 2, "echo needs one TOPIC"},
        {{"echo", "lirex/points"}, 2, "TOPIC \"lirex/points\" must begin with '/'"},
        {{"echo", "/"}, 2, "names no topic"},
        {{"echo", "/lirex/points", "--count", "0"}, 2, "--count must be 1.."},
    };
    // Every row starts the tool afresh, so no row depends on an earlier one. The label joins the
    // arguments so that a failure names its command line.
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        const ToolRun run = run_tool(c.args, 30);
        EXPECT_EQ(run.exit_code, c.code) << label << "\nstderr: " << run.err;
        const auto lines = lines_of(run.err);
        // This has to be an ASSERT, because lines[0] is read next. It leaves the whole test, so
        // the rows after it are not run, while a wrong exit code alone lets the loop go on.
        ASSERT_EQ(lines.size(), 1u) << label << "\nstderr: " << run.err;
        EXPECT_NE(lines[0].find(c.fragment), std::string::npos) << label << ": " << lines[0];
    }
}

TEST(BusCommands, EchoWithoutAPublisherEndsWithNoDeviceAtItsLimit)
{
    // The four tests that reach the bus use domains 91 to 94, one each, so a publisher from one is
    // not discovered by another. Exit code 3 is what sets a missing peer apart from a bad command
    // line, which gives 2.
    const ToolRun run = run_tool({"echo", "/nobody/points", "--seconds", "1", "--domain", "91"}, 30);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_NE(run.err.find("no publisher of /nobody/points in domain 91 within 1 s"), std::string::npos) << run.err;
}

TEST(BusCommands, PublishWaitingForSubscribersEndsWithNoDeviceAtItsLimit)
{
    // The virtual module is there from the start, so only the missing subscriber can hold the tool
    // up. No prefix is given, which is why the message names the topic under /lirex.
    const ToolRun run =
        run_tool({"--virtual", "publish", "--wait-subscribers", "1", "--seconds", "1", "--domain", "92"}, 60);
    EXPECT_EQ(run.exit_code, 3) << run.err;
    EXPECT_NE(run.err.find("no subscriber of /lirex/points within 1 s"), std::string::npos) << run.err;
}

// Reads the child's standard output until `text` shows or the deadline
// passes; true when it showed.
bool read_until(int fd, std::string& out, const std::string& text, std::chrono::steady_clock::time_point deadline)
{
    // The search covers all text gathered so far, so a word split across two reads is still found,
    // and one that came in during an earlier call succeeds without reading again.
    while (out.find(text) == std::string::npos) {
        // The time left is worked out anew in each round, so a child that prints steadily cannot
        // stretch the wait past the deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The time is tested before poll is called, since a negative timeout would make poll wait
        // without limit. A poll that times out or fails ends the wait too.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        // Zero means that every write end of the pipe is closed, normally because the child has
        // ended, so there is no use in waiting for the deadline.
        if (n <= 0) {
            return out.find(text) != std::string::npos;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

TEST(BusCommands, InterruptEndsPublishingPromptlyWithTheTotals)
{
    int out[2];
    // Both pipe ends close by themselves on exec. The copy that dup2 makes on the child's standard
    // output does not inherit that flag and stays open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        const char* argv[] = {LIREXCTL_PATH, "--virtual", "publish", "--domain", "93", nullptr};
        execv(LIREXCTL_PATH, const_cast<char* const*>(argv));
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    // The parent must give up its own write end, or read would never report end of file once the
    // child is gone.
    close(out[1]);
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    // The signal is sent only after the tool has reported publishing, so the test covers an
    // interrupt of running work and not one during start-up.
    const bool running = read_until(out[0], text, "published", start + std::chrono::seconds(30));
    kill(pid, SIGINT);
    const auto interrupted = std::chrono::steady_clock::now();
    const bool ended = read_until(out[0], text, "CPU per frame", interrupted + std::chrono::seconds(5));
    int status = 0;
    // Without this the waitpid below could block for ever on a child that ignores the interrupt. A
    // child killed here also fails the WIFEXITED test.
    if (!ended) {
        kill(pid, SIGKILL);
    }
    waitpid(pid, &status, 0);
    close(out[0]);
    // The assertions wait until the child is reaped and the pipe closed, because an ASSERT returns
    // at once and would leave both behind.
    ASSERT_TRUE(running) << text;
    EXPECT_TRUE(ended) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(5));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

// Two modules published at once: each under its own prefix and frame id,
// reachable by another process subscribing to that prefix. Discovery goes
// to a unicast peer on loopback, so that the two processes find each other
// without multicast.
TEST(BusCommands, SeveralModulesArePublishedEachUnderItsOwnPrefixAndFrameId)
{
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/lirex-bus-peers-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string config = std::string(folder) + "/peers.xml";
    {
        std::ofstream xml(config);
        xml << "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
               "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
               "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
               "</Discovery></Domain></CycloneDDS>\n";
    }
    const char* before = std::getenv("CYCLONEDDS_URI");
    // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards
    // the pointer only tells whether the variable was set at all, so that unset and empty are
    // restored differently.
    const std::string saved = before != nullptr ? before : "";
    // Set before the fork, as execv hands the current environment on to the publisher.
    setenv("CYCLONEDDS_URI", ("file://" + config).c_str(), 1);

    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        // One module is given the prefix /front and the other none. The second then gets a prefix
        // made from its name, with the hyphen turned into an underscore: LXV-0001 appears under
        // /lirex/LXV_0001.
        const char* argv[] = {LIREXCTL_PATH, "--virtual", "2", "publish", "--domain", "94", "-m", "LXV-0002=/front",
                              "-m", "LXV-0001", nullptr};
        execv(LIREXCTL_PATH, const_cast<char* const*>(argv));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    const bool running =
        read_until(out[0], text, "published", std::chrono::steady_clock::now() + std::chrono::seconds(20));
    // About a second and a half of frames: one status line, with the frame id.
    const auto echo = [&](const char* topic) {
        // When the publisher never came up, an empty result is returned at once instead of waiting
        // for two echo runs that cannot succeed; the ASSERT on running reports the cause.
        return running ? run_tool({"echo", topic, "--count", "45", "--seconds", "10", "--domain", "94"}, 20)
                       : ToolRun{};
    };
    const ToolRun front = echo("/front/points");
    const ToolRun second = echo("/lirex/LXV_0001/points");
    kill(pid, SIGINT);
    // The text is one that is not expected, so this call drains the pipe until the child closes it
    // or five seconds pass. An undrained pipe could fill and block the child while it prints its
    // totals.
    read_until(out[0], text, "never shows", std::chrono::steady_clock::now() + std::chrono::seconds(5));
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    // The environment is put back before the first assertion that can leave the test, so a failure
    // does not hand this configuration to later tests.
    if (before != nullptr) {
        setenv("CYCLONEDDS_URI", saved.c_str(), 1);
    } else {
        unsetenv("CYCLONEDDS_URI");
    }
    std::remove(config.c_str());
    rmdir(folder);

    ASSERT_TRUE(running) << text;
    EXPECT_NE(text.find("module LXV-0002: publishing 480 x 180 points on /front/"), std::string::npos) << text;
    EXPECT_NE(text.find("frames front_link -> front_optical_frame -> front_reference"), std::string::npos) << text;
    EXPECT_NE(text.find("module LXV-0001: publishing 480 x 180 points on /lirex/LXV_0001/"), std::string::npos)
        << text;
    EXPECT_EQ(front.exit_code, 0) << front.err;
    EXPECT_NE(front.out.find("front_reference"), std::string::npos) << front.out;
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find("lirex_LXV_0001_reference"), std::string::npos) << second.out;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
}

}  // namespace
}  // namespace lirexctl::test
