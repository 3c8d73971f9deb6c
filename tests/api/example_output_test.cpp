// The level a process starts with comes from LIREX_LOG_LEVEL; the shipped
// example keeps its output to its own line unless asked for more.

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

using krel::log::Level;

TEST(LogLevelNames, PublicNamesNumbersAndTheirPrefixInAnyCase)
{
    struct Case {
        const char* text;
        bool known;
        Level level;
    };
    const Case cases[] = {
        {"PAYLOAD", true, Level::Payload}, {"debug", true, Level::Debug},
        {"Info", true, Level::Info},       {"LIREX_LOG_WARNING", true, Level::Warning},
        {"lirex_log_error", true, Level::Error}, {"5", true, Level::Critical},
        {"OFF", true, Level::Off},         {"7", false, Level::Payload},
        {"", false, Level::Payload},       {"warn", false, Level::Payload},
        {"LIREX_LOG_", false, Level::Payload}, {"01", false, Level::Payload},
    };
    for (const Case& c : cases) {
        Level level = Level::Payload;
        EXPECT_EQ(krel::log::level_from_name(c.text, &level), c.known) << c.text;
        EXPECT_EQ(level, c.level) << c.text;
    }
}

// Standard output and standard error of the example on the virtual module,
// with LIREX_LOG_LEVEL as given (unset for null).
struct ExampleRun {
    std::string out;
    int status = -1;
};

ExampleRun RunExample(const char* level)
{
    std::string command = level == nullptr ? "env -u LIREX_LOG_LEVEL " : std::string("env LIREX_LOG_LEVEL='") + level + "' ";
    command += std::string("'") + LIREX_EXAMPLE_PATH + "' --virtual 2>&1";
    ExampleRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.out.append(buffer, n);
    }
    run.status = ::pclose(pipe);
    return run;
}

TEST(ExampleOutput, TheEnvironmentChoosesHowMuchTheLibraryWrites)
{
    struct Case {
        const char* level;
        bool dumps;
        bool complaint;
    };
    const Case cases[] = {
        {nullptr, false, false},  // the example's own choice: warnings
        {"loud", true, true},     // no level: said, and everything written
    };
    // Each run opens the library with its real waits (seconds): side by side.
    std::vector<std::future<ExampleRun>> runs;
    for (const Case& c : cases) {
        runs.push_back(std::async(std::launch::async, RunExample, c.level));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        const ExampleRun run = runs[i].get();
        const char* name = c.level == nullptr ? "(unset)" : c.level;
        EXPECT_EQ(run.status, 0) << name << "\n" << run.out;
        EXPECT_NE(run.out.find("example: data format 1, frame 480 x 180"), std::string::npos) << name;
        EXPECT_EQ(run.out.find("reply payload:") != std::string::npos, c.dumps) << name;
        EXPECT_EQ(run.out.find("LIREX_LOG_LEVEL=loud names no level") != std::string::npos, c.complaint) << name;
    }
}

}  // namespace
