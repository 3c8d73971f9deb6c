#pragma once

#include <string>
#include <vector>

namespace lirexctl::test {

struct ToolRun {
    int exit_code = -1;  // -1: killed after the time limit
    std::string out;
    std::string err;
};

// Runs the lirexctl binary with args, waits at most timeout_s seconds.
ToolRun run_tool(const std::vector<std::string>& args, int timeout_s = 120);

// Runs it with standard output and standard error on one new terminal, as
// a person sees it; everything lands in out.
ToolRun run_tool_on_terminal(const std::vector<std::string>& args, int timeout_s = 120);

// The XDG_STATE_HOME every tool run of this process gets (a temporary
// folder), so the virtual module's saved settings start empty.
const std::string& state_home();

// Lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace lirexctl::test
