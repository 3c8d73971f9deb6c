/*
 * Each test starts the lirexctl binary through run_tool, or through run_tool_on_terminal where the
 * status line matters, and compares exit code, standard output and standard error with the exact
 * text or with fragments of it. Nothing is linked in from the tool, so its command line and
 * printed words are the contract checked here. All runs of one test process share the folder
 * state_home() names, and a setting made by one run is read by the next. Tests that compare with
 * power-on values therefore need a state folder without earlier changes, and some call 'sim
 * --reset' to get back to it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "run_tool.h"

namespace lirexctl::test {
namespace {

namespace fs = std::filesystem;

using lirexctl::test::TempDir;

// Checks the full shape of a refusal: the exit code, a single line on standard error that starts
// with the program's name and contains the fragment, and nothing on standard output. The label
// goes into the failure messages, because many cases share these lines and the line number alone
// would not tell them apart.
void expect_one_line_error(const ToolRun& run, int code, const std::string& fragment, const std::string& label)
{
    EXPECT_EQ(run.exit_code, code) << label << "\nstderr: " << run.err;
    const auto lines = lines_of(run.err);
    // This has to be an ASSERT: lines[0] is read below and does not exist when standard error was
    // empty. It returns from this helper only, so the calling test goes on with its next case.
    ASSERT_EQ(lines.size(), 1u) << label << "\nstderr: " << run.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test. The same
    // idiom is used for prefixes throughout these tests.
    EXPECT_EQ(lines[0].rfind("lirexctl: ", 0), 0u) << label << ": " << lines[0];
    EXPECT_NE(lines[0].find(fragment), std::string::npos) << label << ": " << lines[0];
    EXPECT_EQ(run.out, "") << label;
}

// Every one of these is answered from the command line alone: nothing is
// opened or sent, so each returns at once.
TEST(LirexctlBadInput, EachGivesOneLineAndItsExitCode)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string fragment;
    };
    // Code 2 stands for arguments the tool refuses, 3 for a link or module it cannot reach, 4 for
    // a file or folder it cannot use. Some limits have two steps: interleave 5 fails the range
    // 1..4, while 3 lies inside it and still fails as not being 1, 2 or 4. Likewise --selector 2
    // passes the range for reading, 0..2, but is refused when setting, where only 0..1 is taken.
    // The fragment is a substring, so a row need not repeat the whole message.
    const std::vector<Case> cases = {
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"--virtual", "get", "brightness"}, 2, "unknown setting 'brightness'"},
        {{"--virtual", "set", "brightness", "1"}, 2, "unknown setting 'brightness'"},
        {{"get", "--frames", "2"}, 2, "unknown option --frames"},
        {{"--virtual", "set"}, 2, "usage: lirexctl set"},
        {{"--virtual", "set", "sensing-state", "2"}, 2, "sensing-state must be 0..1 (got '2')"},
        {{"--virtual", "set", "sensing-state"}, 2, "usage: lirexctl set sensing-state"},
        {{"--virtual", "set", "data-interface", "3"}, 2, "data-interface must be 0..2"},
        {{"--virtual", "set", "pulsing", "3", "120", "4", "1"}, 2, "pulsing mode must be 0..2"},
        {{"--virtual", "set", "pulsing", "0", "0", "4", "1"}, 2, "pulses per line must be 1..150"},
        {{"--virtual", "set", "pulsing", "0", "151", "4", "1"}, 2, "pulses per line must be 1..150"},
        {{"--virtual", "set", "pulsing", "0", "120", "5", "1"}, 2, "interleave must be 1..4"},
        {{"--virtual", "set", "pulsing", "0", "120", "4", "65"}, 2, "pulsing param must be 0..64"},
        {{"--virtual", "set", "pulsing", "0", "120", "4", "1", "-1", "0"}, 2, "extra1 must be 0 or more"},
        {{"--virtual", "set", "pulsing", "0", "120", "4"}, 2, "usage: lirexctl set pulsing"},
        {{"--virtual", "set", "pulsing", "pulses=151"}, 2, "pulses per line must be 1..150"},
        {{"--virtual", "set", "pulsing", "speed=3"}, 2, "pulsing has no field 'speed'"},
        {{"--virtual", "set", "pulsing", "0", "120", "3", "1"}, 2, "interleave must be 1, 2 or 4 (got '3')"},
        {{"--virtual", "set", "pulsing", "interleave=3"}, 2, "interleave must be 1, 2 or 4"},
        {{"--virtual", "set", "pulsing", "pulses=1", "pulses=2"}, 2, "pulses= given twice"},
        {{"--virtual", "set", "data-format", "6"}, 2, "data-format must be 0..5"},
        {{"--virtual", "set", "tx-fall-rise", "16", "0"}, 2, "fall must be 0..15"},
        {{"--virtual", "set", "tx-fall-rise", "0", "16"}, 2, "rise must be 0..15"},
        {{"--virtual", "set", "dout-b-scale", "4097"}, 2, "dout-b-scale must be 0..4096"},
        {{"--virtual", "set", "spi", "8", "0", "1"}, 2, "spi device must be 0..7"},
        {{"--virtual", "set", "spi", "0", "65536", "1"}, 2, "spi address must be 0..65535"},
        {{"--virtual", "set", "spi", "0", "0", "256"}, 2, "spi byte must be 0..255"},
        {{"--virtual", "set", "spi", "0", "0", "1", "2", "3", "4", "5", "6", "7", "8"}, 2, "usage: lirexctl set spi"},
        {{"--virtual", "get", "spi", "0", "0", "0"}, 2, "spi count must be 1..7"},
        {{"--virtual", "get", "spi", "0", "0", "8"}, 2, "spi count must be 1..7"},
        {{"--virtual", "get", "sensing-state", "1"}, 2, "takes no values"},
        {{"--virtual", "--selector", "3", "get"}, 2, "--selector must be 0..2"},
        {{"--virtual", "--selector", "2", "set", "sensing-state", "1"}, 2, "--selector must be 0..1 when setting"},
        {{"--bt", "00:11:22:33:44", "get"}, 2, "Bluetooth address must look like"},
        {{"--usb", "--port", "/dev/ttyUSB0", "get"}, 2, "choose one link"},
        {{"--usb", "--virtual", "get"}, 2, "choose one link"},
        {{"--playback", "x.mcap", "--virtual", "get"}, 2, "it takes no --virtual"},
        {{"--serial", "get"}, 2, "use it with --virtual"},
        {{"--virtual", "capture"}, 2, "nothing to write"},
        {{"--virtual", "capture", "scan.txt"}, 2, "cannot tell what to write to 'scan.txt'"},
        {{"--virtual", "capture", "--preset", "30", "a.pcd"}, 2, "--preset must be 20"},
        {{"--virtual", "capture", "--preset", "20", "--format", "0", "a.pcd"}, 2, "choose --preset or --format"},
        {{"--virtual", "capture", "--frames", "0", "a.pcd"}, 2, "--frames must be 1..100000"},
        {{"--virtual", "capture", "/nonexistent-folder/a.pcd"}, 4, "folder /nonexistent-folder does not exist"},
        {{"--virtual", "capture", "--output", "/etc/hostname/out"}, 4, "/etc/hostname/out"},
        {{"--virtual", "stream", "--seconds", "0"}, 2, "--seconds must be 1..86400"},
        {{"--virtual", "calibration"}, 2, "usage: lirexctl calibration"},
        {{"--virtual", "calibration", "erase", "x"}, 2, "usage: lirexctl calibration"},
        {{"--virtual", "calibration", "load", "/nonexistent-file"}, 4, "/nonexistent-file: No such file"},
        {{"--virtual", "calibration", "save", "/nonexistent-folder/cal.bin"}, 4, "/nonexistent-folder/cal.bin"},
        {{"sim", "extra"}, 2, "sim takes no arguments"},
        {{"--port", "/dev/nonexistent", "get"}, 3, "no serial device /dev/nonexistent"},
        {{"--port", "/dev/null", "get"}, 3, "no module answers on /dev/null: it is not a serial port"},
        {{"--virtual", "capture", "--format", "7", "a.pcd"}, 2, "--format 7 does not exist"},
        {{"--virtual", "stream", "--format", "2"}, 2, "the bridge offers 2 (0..1"},
        {{"sim", "--reset", "extra"}, 2, "sim takes no arguments"},
        {{"--port", "/dev/ttyUSB0", "--serial-number", "VM1", "get"}, 2, "--serial-number picks a USB module"},
        {{"--virtual", "--serial-number", "", "get"}, 2, "--serial-number needs the module's serial number"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args)
            label += a + " ";
        // The limit is 30 seconds instead of the default 120, as no module command should be
        // waited for. A run that hangs is killed and comes back with exit code -1, which matches
        // no case and so fails with its label.
        expect_one_line_error(run_tool(c.args, 30), c.code, c.fragment, label);
    }
    // A refused capture or save must leave no trace: the tool may not create the missing folder on
    // its way to the error.
    EXPECT_FALSE(fs::exists("/nonexistent-folder"));
    EXPECT_FALSE(fs::exists("/etc/hostname/out"));
}

// With --json an error is still one line on standard error, as a JSON
// object a program can read.
TEST(LirexctlBadInput, JsonErrorsAreJson)
{
    const auto run = run_tool({"--virtual", "--json", "set", "sensing-state", "2"});
    EXPECT_EQ(run.exit_code, 2);
    // The comparison is exact, so it also pins that the "lirexctl: " prefix is absent in JSON mode
    // and that the object repeats the process's own exit code.
    EXPECT_EQ(run.err, "{\"error\":\"sensing-state must be 0..1 (got '2')\",\"exit_code\":2}\n");
    EXPECT_EQ(run.out, "");
}

// --verbose shows every command sent: none goes out before the refusal.
TEST(LirexctlBadInput, AMissingFormatIsRefusedBeforeTheLibraryOpens)
{
    const auto run = run_tool({"--verbose", "--virtual", "capture", "--format", "7", "a.pcd"});
    EXPECT_EQ(run.exit_code, 2);
    // This is the text LibraryLinesStayOffStandardOutput finds in a verbose run that does send a
    // command, so its absence here shows that none was sent. If the library's wording changes,
    // both tests have to change together.
    EXPECT_EQ(run.err.find("lirex: dest id:"), std::string::npos) << run.err;
    // With --verbose other lines may come before the error, so only the last one is compared, and
    // expect_one_line_error does not fit. The ASSERT below protects back(), which is undefined on
    // an empty vector.
    const auto lines = lines_of(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "lirexctl: --format 7 does not exist: the bridge offers 2 (0..1, see 'lirexctl info')");
}

// Shows that a bad target or a bad calibration file is refused with one error line, and that the
// refused commands leave the folder as it was.
TEST(LirexctlBadInput, FilesAreCheckedBeforeTheModuleIsAsked)
{
    TempDir dir;
    const std::string folder = dir.path() + "/scan.pcd";
    // The folder carries a .pcd name on purpose: the extension is one capture accepts, so the
    // refusal can only come from the target being a folder.
    fs::create_directory(folder);
    expect_one_line_error(run_tool({"--virtual", "capture", folder}), 4, "is a folder", "folder");

    const std::string empty = dir.path() + "/empty.bin";
    const std::string big = dir.path() + "/big.bin";
    const std::string foreign = dir.path() + "/foreign.bin";
    // Opening and closing the stream without writing leaves a file of zero bytes. The two unnamed
    // streams below close at the end of their statements, so all three files are complete before
    // the tool reads them.
    std::ofstream(empty).close();
    // 65537 bytes is one more than 64 KiB. The foreign file below has only 100 bytes, so it gets
    // past the size checks and is refused for its content, with a message that mentions --force.
    std::ofstream(big) << std::string(65537, 'x');
    std::ofstream(foreign) << std::string(100, '\x01');
    expect_one_line_error(run_tool({"--virtual", "calibration", "load", empty}), 2, "empty file", "empty");
    expect_one_line_error(run_tool({"--virtual", "calibration", "load", big}), 2, "larger than", "big");
    expect_one_line_error(run_tool({"--virtual", "calibration", "load", foreign}), 2, "--force", "foreign");
    EXPECT_EQ(dir.entry_count(), 4u);  // nothing added
}

TEST(LirexctlHelp, EveryCommandHasHelpAndTheMainHelpListsExitCodes)
{
    const auto main_help = run_tool({"--help"});
    EXPECT_EQ(main_help.exit_code, 0);
    EXPECT_NE(main_help.out.find("Exit codes:"), std::string::npos);
    // Each name is searched in the main help with two spaces before it and one after. That matches
    // an entry of the command list and not the same letters inside another word, as "set" would be
    // in "settings".
    for (const char* command : {"list", "info", "get", "set", "calibration", "capture", "stream", "sim"}) {
        const auto run = run_tool({command, "--help"});
        EXPECT_EQ(run.exit_code, 0) << command;
        EXPECT_EQ(run.out.rfind("usage: lirexctl", 0), 0u) << command << ": " << run.out;
        EXPECT_NE(main_help.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    }
    // No arguments at all counts as a usage error, whereas asking for help explicitly succeeds
    // with 0.
    EXPECT_EQ(run_tool({}).exit_code, 2);
}

// The module commands below talk to the virtual module; each command waits
// about a second before it is sent.
TEST(LirexctlVirtual, GetPrintsEverySettingOnItsOwnLine)
{
    const auto run = run_tool({"--virtual", "get"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    // Names and output lines are compared index by index, so the order in which the tool prints
    // the settings is part of the check. A new setting has to be added here at its printed
    // position.
    const std::vector<std::string> names = {"sensing-state", "data-format", "pulsing",
                                            "data-interface", "tx-fall-rise", "dout-b-scale"};
    // Must stop the test on a mismatch, since the loop below uses the index of names on lines as
    // well.
    ASSERT_EQ(lines.size(), names.size()) << run.out;
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(lines[i].rfind(names[i] + " ", 0), 0u) << lines[i];
    EXPECT_NE(run.out.find("pulses per line"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("point clouds"), std::string::npos) << run.out;
}

TEST(LirexctlVirtual, JsonOverTheVirtualSerialFace)
{
    const auto get = run_tool({"--virtual", "--serial", "--json", "get", "tx-fall-rise"});
    ASSERT_EQ(get.exit_code, 0) << get.err;
    // Only the shape up to the first field is compared, not the value, so this check does not
    // depend on what an earlier run may have set.
    EXPECT_EQ(get.out.rfind("{\"tx-fall-rise\":{\"fall\":", 0), 0u) << get.out;
    EXPECT_EQ(lines_of(get.out).size(), 1u) << get.out;
}

// Starts a sim as a separate process, learns its pty path from its output and then runs the tool
// against that path twice.
TEST(LirexctlVirtual, SimServesAPtyThatAnotherProcessReaches)
{
    TempDir dir;
    const std::string out_file = dir.path() + "/sim.out";
    // The sim runs in the background of a shell; its first line names the pty.
    const std::string cmd = std::string(LIREXCTL_PATH) + " sim --seconds 30 > " + out_file + " 2>&1 & echo $!";
    // The shell puts the sim in the background and prints its process id, $!, which is all that
    // comes through this pipe. The sim's own output goes to out_file, so it does not hold the pipe
    // open, and pclose below waits just for the short-lived shell.
    FILE* shell = popen(cmd.c_str(), "r");
    ASSERT_NE(shell, nullptr);
    int sim_pid = 0;
    ASSERT_EQ(fscanf(shell, "%d", &sim_pid), 1);
    pclose(shell);
    std::string path;
    // Polls for the sim's first line, up to 100 times with 50 ms between tries, so about five
    // seconds. The file may not exist yet or may still be empty; both make getline fail and lead
    // to another wait.
    for (int i = 0; i < 100 && path.empty(); ++i) {
        std::ifstream in(out_file);
        std::string first;
        // The search text includes " on " so that the path's start is certain, and the + 4 skips
        // just those four characters. A line ending in " on /dev/pts/7" gives "/dev/pts/7".
        if (std::getline(in, first) && first.find(" on /dev/") != std::string::npos)
            path = first.substr(first.find(" on /dev/") + 4);
        else
            usleep(50 * 1000);
    }
    ASSERT_FALSE(path.empty()) << "the sim printed no pty path";
    // Two processes against one module: what the first sets, the second reads.
    const auto set = run_tool({"--port", path, "--drain", "0", "set", "pulsing", "1", "100", "2", "7", "3", "4"});
    const auto get = run_tool({"--port", path, "--drain", "0", "get", "pulsing"});
    // The signal comes after both runs, because they need the sim alive, and before the
    // expectations, so the sim is told to stop whatever they find.
    kill(sim_pid, SIGINT);
    EXPECT_EQ(set.exit_code, 0) << set.err;
    // The six arguments 1 100 2 7 3 4 appear in order as mode, pulses, interleave, param, extra1
    // and extra2. The "was" half lists the power-on values, which a freshly reset module must
    // report.
    EXPECT_EQ(set.out, "pulsing set to mode 1, 100 pulses per line, interleave 2, param 7, extra1 3, extra2 4, "
                       "was mode 0, 120 pulses per line, interleave 4, param 1, extra1 0, extra2 0\n");
    EXPECT_EQ(get.exit_code, 0) << get.err;
    // In the text output the setting's name is padded to 16 columns: "pulsing" has 7 letters and 9
    // spaces follow, "dout-b-scale" has 12 and 4 follow.
    EXPECT_EQ(get.out, "pulsing         mode 1, 100 pulses per line, interleave 2, param 7, extra1 3, extra2 4\n");
}

// The library's own lines (payload dumps, traces) reach standard error
// with --verbose only, and never standard output.
TEST(LirexctlVirtual, LibraryLinesStayOffStandardOutput)
{
    const auto quiet = run_tool({"--virtual", "get", "dout-b-scale"});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "dout-b-scale    4096\n");
    EXPECT_EQ(quiet.err, "");
    const auto verbose = run_tool({"--virtual", "--verbose", "get", "dout-b-scale"});
    ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
    // Output is the same as in the quiet run, which is what lets a script read it with --verbose
    // on.
    EXPECT_EQ(verbose.out, "dout-b-scale    4096\n");
    EXPECT_NE(verbose.err.find("lirex: dest id: "), std::string::npos) << verbose.err;
    EXPECT_NE(verbose.err.find("lirex: reply payload:"), std::string::npos) << verbose.err;
}

// Pins the JSON form of values: a setting with several fields is an object, a setting with one
// value is a bare number, and both carry the old value beside the new one.
TEST(LirexctlVirtual, JsonValuesAreData)
{
    const auto version = run_tool({"--json", "--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.rfind("{\"library\":\"1.4.0\",\"major\":1,\"minor\":4,\"patch\":0}", 0), 0u)
        << version.out;
    const auto set = run_tool({"--virtual", "--json", "set", "tx-fall-rise", "3", "4"});
    ASSERT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, "{\"setting\":\"tx-fall-rise\",\"old\":{\"fall\":0,\"rise\":0},"
                       "\"new\":{\"fall\":3,\"rise\":4}}\n");
    const auto scale = run_tool({"--virtual", "--json", "set", "dout-b-scale", "17"});
    EXPECT_EQ(scale.out, "{\"setting\":\"dout-b-scale\",\"old\":4096,\"new\":17}\n");
    const auto list = run_tool({"--virtual", "--json", "list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("\"formats\":[{\"width\":960,\"height\":180,\"bits_per_pixel\":16,"
                            "\"frame_interval_us\":33333},"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("{\"face\":\"bulk control\",\"vendor\":\"04b4\",\"product\":\"0003\"}"),
              std::string::npos)
        << list.out;
}

// What one run sets, the next run reads; 'sim --reset' forgets it, and a
// damaged state file is named and replaced by the defaults.
TEST(LirexctlVirtual, SettingsOutliveTheRun)
{
    // The place under XDG_STATE_HOME where the virtual module keeps its settings. The test looks
    // at the file directly to tell a saved value from one that is merely printed.
    const std::string file = state_home() + "/lirex/virtual-module";
    // Needs a state folder no earlier run has changed, otherwise neither the default 4096 nor the
    // missing file below would hold.
    ASSERT_EQ(run_tool({"--virtual", "get", "dout-b-scale"}).out, "dout-b-scale    4096\n");
    EXPECT_FALSE(fs::exists(file)) << "a run that changes nothing writes nothing";
    ASSERT_EQ(run_tool({"--virtual", "set", "dout-b-scale", "17"}).exit_code, 0);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(run_tool({"--virtual", "get", "dout-b-scale"}).out, "dout-b-scale    17\n");
    // The serial face reads the same saved value as the USB one: the settings belong to the
    // module, not to the link.
    EXPECT_EQ(run_tool({"--virtual", "--serial", "get", "dout-b-scale"}).out, "dout-b-scale    17\n");
    // The state file must be the only entry in its folder after a save.
    for (const auto& e : fs::directory_iterator(fs::path(file).parent_path()))
        EXPECT_EQ(e.path(), fs::path(file)) << "temporary left behind";

    const auto reset = run_tool({"sim", "--reset"});
    EXPECT_EQ(reset.exit_code, 0) << reset.err;
    EXPECT_EQ(reset.out, "removed " + file + ": the virtual module starts with its power-on defaults\n");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(run_tool({"--virtual", "get", "dout-b-scale"}).out, "dout-b-scale    4096\n");

    // Makes the folder if the reset took it away; an existing folder is no error for
    // create_directories.
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << "lirex-virtual-module 1\nsensing-state 1\ndout-b-scale lots\n";
    const auto damaged = run_tool({"--virtual", "get", "sensing-state"});
    EXPECT_EQ(damaged.exit_code, 0);
    EXPECT_EQ(damaged.out, "sensing-state   0 (off)\n");
    EXPECT_EQ(damaged.err, "lirexctl: warning: the virtual module's saved settings in " + file +
                               " are damaged (line 3); using the power-on defaults ('lirexctl sim --reset' "
                               "removes the file)\n");
}

// On a terminal the status line shows from the start, library open
// included, and every result line begins on a cleared line.
TEST(LirexctlVirtual, StatusLineIsClearedBeforeResults)
{
    const auto run = run_tool_on_terminal({"--virtual", "get"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // Carriage return, then the terminal sequence that erases from the cursor to the end of the
    // line: four characters in all.
    const std::string clear = "\r\033[K";
    EXPECT_NE(run.out.find(clear + "opening the library: reading calibration and ToF settings"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(clear + "reading settings: sensing-state (1/6)"), std::string::npos) << run.out;
    // Each name here ends in a space and the search adds another. Result lines have at least two
    // spaces after the name, as padding to 16 columns leaves two even after "data-interface",
    // while the status text "sensing-state (1/6)" has one. So the search finds the result and not
    // the status line.
    for (const char* name : {"sensing-state ", "data-format ", "pulsing ", "data-interface ", "tx-fall-rise ",
                             "dout-b-scale "}) {
        const size_t at = run.out.find(std::string(name) + " ");
        ASSERT_NE(at, std::string::npos) << name << run.out;
        // The size test comes first because at is unsigned and the subtraction would wrap for a
        // match within the first four characters. A result may also follow a newline directly,
        // when the line before it was a result too.
        const bool after_clear = at >= clear.size() && run.out.compare(at - clear.size(), clear.size(), clear) == 0;
        const bool after_newline = at > 0 && run.out[at - 1] == '\n';
        EXPECT_TRUE(after_clear || after_newline) << name << " printed on the status line:\n" << run.out;
    }
    // The last thing written must be the clearing sequence, so that whatever the terminal shows
    // next starts on an empty line.
    EXPECT_EQ(run.out.substr(run.out.size() - clear.size()), clear) << "the status line is left standing";
}

TEST(LirexctlVirtual, InfoShowsTheUsbIdentityAndSerialNumberPicksTheModule)
{
    const auto info = run_tool({"--virtual", "info"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("link            USB (virtual module)\n"
                            "  manufacturer  KREL\n"
                            "  product       Lirex ToF module\n"
                            "  serial        LXV-0001\n"),
              std::string::npos)
        << info.out;
    const auto picked = run_tool({"--virtual", "--serial-number", "LXV-0001", "get", "sensing-state"});
    EXPECT_EQ(picked.exit_code, 0) << picked.err;
    EXPECT_EQ(picked.out, "sensing-state   0 (off)\n");
    // A serial number that matches no module is a link problem, code 3, and not a usage error.
    expect_one_line_error(run_tool({"--virtual", "--serial-number", "LXV-0002", "get", "sensing-state"}), 3,
                          "no USB module with serial number LXV-0002", "another serial number");
    // Manufacturer, product and serial come from USB, so over the serial face the identity is
    // present in the JSON but null.
    const auto serial_face = run_tool({"--virtual", "--serial", "--json", "info"});
    EXPECT_NE(serial_face.out.find("\"identity\":null"), std::string::npos) << serial_face.out;
}

TEST(LirexctlVirtual, CaptureWritesCompleteFilesOnly)
{
    TempDir dir;
    // The output folder is given with a trailing slash and does not exist yet. The tool has to
    // create it and join the file names without doubling the slash, which the search for "//"
    // below checks.
    const auto run =
        run_tool({"--virtual", "--json", "capture", "--host-interleave", "--frames", "2", "--output", dir.path() + "/out/"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("{\"frames\":2,"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("//"), std::string::npos) << run.out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() + "/out"))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.size(), 18u);  // nine kinds of file, two frames
    for (const auto& n : names)
        EXPECT_NE(n[0], '.') << "temporary left behind: " << n;
    // The files it lists are the ones in the folder, each kind for both
    // frames, named by the frames' sequence numbers.
    std::vector<std::string> listed;
    // The 9 is the length of "files":[ with its quotes, so files starts at the first entry of the
    // array.
    const std::string files = run.out.substr(run.out.find("\"files\":[") + 9);
    // Walks the array by pairs of quotes: at is an opening quote, end its closing one, and the
    // search goes on behind it. For "a","b"] it takes the quotes at 0 and 2, then at 4 and 6, and
    // ends because the next quote, if there is one, lies past the bracket. This relies on names
    // without escaped quotes or brackets.
    for (size_t at = files.find('"'); at != std::string::npos && at < files.find(']');) {
        const size_t end = files.find('"', at + 1);
        listed.push_back(fs::path(files.substr(at + 1, end - at - 1)).filename().string());
        at = files.find('"', end + 1);
    }
    // A directory iterator gives names in no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, names);
    // Without the number, nine names of two frames each.
    std::map<std::string, int> kinds;
    // Strips the sequence number, expected as a dash and four characters right before the
    // extension. In "x-0012.pcd" the dot is at 6 and the dash at 6 - 5 = 1, so the key becomes
    // "x.pcd". The ASSERT on 5 keeps the unsigned subtraction from wrapping on short names.
    for (const auto& n : names) {
        const size_t dot = n.rfind('.');
        ASSERT_GE(dot, 5u) << n;
        EXPECT_EQ(n[dot - 5], '-') << n;
        ++kinds[n.substr(0, dot - 5) + n.substr(dot)];
    }
    EXPECT_EQ(kinds.size(), 9u);
    // Together with the count of nine kinds this rules out one kind having three files and another
    // a single one, which the total of 18 alone would let through.
    for (const auto& [kind, count] : kinds)
        EXPECT_EQ(count, 2) << kind;
}

// Frames of another layout than the module is set to come with a word of
// it; frames of the module's layout come without.
TEST(LirexctlVirtual, FramesOfAnotherLayoutThanTheSettingAreWarnedOf)
{
    TempDir dir;
    ASSERT_EQ(run_tool({"--virtual", "set", "pulsing", "pulses=100", "interleave=1"}).exit_code, 0);
    const auto unlike = run_tool({"--virtual", "capture", dir.path() + "/a.pcd"});
    EXPECT_EQ(unlike.exit_code, 0) << unlike.err;
    // The sizes follow from pulses and interleave: 120 x 4 = 480 wide and 720 / 4 = 180 high for
    // the stream, 100 x 1 = 100 wide and 720 / 1 = 720 high for the setting.
    EXPECT_EQ(unlike.err, "lirexctl: warning: the stream's frames are 480 x 180 pixels (120 pulses, interleave 4), "
                          "but the module is set to 100 x 720 (100 pulses, interleave 1): the frames follow the "
                          "stream format, not the setting\n");
    // The reset brings back 120 pulses and interleave 4, the layout the stream has, so the second
    // capture must be silent.
    ASSERT_EQ(run_tool({"sim", "--reset"}).exit_code, 0);
    const auto like = run_tool({"--virtual", "capture", dir.path() + "/b.pcd"});
    EXPECT_EQ(like.exit_code, 0) << like.err;
    EXPECT_EQ(like.err, "");
}

// A capture reports what the sequence numbers say: the frames it wrote and
// the frames the host dropped or the bridge never delivered. (Whether it
// keeps up with the stream is measured by bench/frames/capture_rate.sh.)
TEST(LirexctlVirtual, CaptureReportsDroppedAndMissingFrames)
{
    TempDir dir;
    const auto run = run_tool({"--virtual", "--json", "capture", "--frames", "5", "--output", dir.path() + "/out"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.out.find("{\"frames\":5,"), std::string::npos) << run.out;
    // Missing frames must be exactly 0 here, while for dropped ones only the field is required,
    // since that number depends on how fast the host runs.
    EXPECT_NE(run.out.find(",\"missing\":0,\"width\":480,\"height\":180,"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(",\"dropped\":"), std::string::npos) << run.out;
}

TEST(LirexctlVirtual, CalibrationSavedIsLoadedBack)
{
    TempDir dir;
    const std::string file = dir.path() + "/cal.bin";
    // Saving and loading get 200 seconds each, more than the default limit of 120.
    const auto save = run_tool({"--virtual", "calibration", "save", file}, 200);
    ASSERT_EQ(save.exit_code, 0) << save.err;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(save.out.find("saved " + std::to_string(fs::file_size(file)) + " bytes"), std::string::npos) << save.out;
    const auto load = run_tool({"--virtual", "calibration", "load", "--force", file}, 200);
    EXPECT_EQ(load.exit_code, 0) << load.err;
    // The saved file is the only entry: neither the save nor the load leaves anything else beside
    // it.
    EXPECT_EQ(dir.entry_count(), 1u);
}

// Several virtual modules: list has one entry each with its faces, stream
// with several --module has a line a module each second, and one --module
// picks the module a command goes to.
TEST(LirexctlModules, ListStreamAndPickSeveralModules)
{
    const auto list = run_tool({"--virtual", "3", "--json", "list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    for (const std::string serial : {"LXV-0001", "LXV-0002", "LXV-0003"}) {
        // The port path ends in the last digit of the serial number, so LXV-0002 is expected at
        // "1-2".
        EXPECT_NE(list.out.find("{\"serial\":\"" + serial + "\",\"port_path\":\"1-" + serial.back() +
                                "\",\"faces\":[\"bulk\",\"HID\",\"video bridge\"]"),
                  std::string::npos)
            << list.out;
    }
    EXPECT_EQ(list.out.find("LXV-0004"), std::string::npos);

    const auto stream =
        run_tool({"--virtual", "3", "--json", "stream", "-m", "LXV-0003", "--module", "LXV-0001", "--seconds", "2"});
    ASSERT_EQ(stream.exit_code, 0) << stream.err;
    int lines_3 = 0, lines_1 = 0;
    for (const auto& line : lines_of(stream.out)) {
        // The comparison gives 0 or 1, so adding it counts the lines that begin with this module's
        // object.
        lines_3 += line.find("{\"module\":\"LXV-0003\"") == 0;
        lines_1 += line.find("{\"module\":\"LXV-0001\"") == 0;
        EXPECT_EQ(line.find("LXV-0002"), std::string::npos) << line;
    }
    EXPECT_GE(lines_3, 1) << stream.out;
    // Each second brings one line for each chosen module, so the counts must agree. Their exact
    // number is left open and only has to be at least one.
    EXPECT_EQ(lines_3, lines_1) << stream.out;

    const auto one = run_tool({"--virtual", "2", "-m", "LXV-0002", "--json", "info"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    EXPECT_NE(one.out.find("\"serial\":\"LXV-0002\""), std::string::npos) << one.out;
    // Each virtual module keeps its own settings between runs.
    ASSERT_EQ(run_tool({"--virtual", "2", "-m", "LXV-0002", "set", "dout-b-scale", "77"}).exit_code, 0);
    EXPECT_NE(run_tool({"--virtual", "2", "-m", "LXV-0002", "get", "dout-b-scale"}).out.find("77"), std::string::npos);
    // Without -m the answer must not come from LXV-0002, whose value was changed to 77 just
    // before.
    EXPECT_EQ(run_tool({"--virtual", "2", "get", "dout-b-scale"}).out.find("77"), std::string::npos);
    ASSERT_EQ(run_tool({"sim", "--reset"}).exit_code, 0);
    // One reset clears the second module's settings as well, although no module was named in it.
    EXPECT_EQ(run_tool({"--virtual", "2", "-m", "LXV-0002", "get", "dout-b-scale"}).out.find("77"), std::string::npos);
    expect_one_line_error(run_tool({"--virtual", "2", "-m", "LXV-0001", "-m", "LXV-0002", "get"}), 2,
                          "several --module go with stream, publish and view", "get");
    expect_one_line_error(run_tool({"--virtual", "2", "-m", "LXV-0009", "get", "dout-b-scale"}), 3, "LXV-0009",
                          "unknown");
}

}  // namespace
}  // namespace lirexctl::test
