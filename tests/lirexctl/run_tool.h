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

// Lines of a text, without their newlines.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace lirexctl::test
