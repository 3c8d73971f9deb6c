/*
 * Replays stored seed inputs through the fuzz harnesses as ordinary tests. The harness list from
 * lirex::fuzz::targets() becomes a list of names, each name becomes one parameterized test, and
 * that test feeds the files in the folder of the same name under LIREX_FUZZ_CORPUS to its harness.
 * A separate test goes the other way, from folders to harnesses, so the two sets of names have to
 * match.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> target_names()
{
    std::vector<std::string> names;
    for (const auto& t : lirex::fuzz::targets()) {
        names.push_back(t.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CorpusReplay : public testing::TestWithParam<std::string> {};

// A harness check aborts the binary: the file being replayed is named on
// standard error first, so the failing input is known.
TEST_P(CorpusReplay, EveryInputPassesTheHarness)
{
    const auto& all = lirex::fuzz::targets();
    // GetParam() is a static member of the fixture's base, so the lambda can call it without a
    // capture.
    const auto target = std::find_if(all.begin(), all.end(), [](const auto& t) { return t.name == GetParam(); });
    ASSERT_NE(target, all.end());
    const fs::path folder = fs::path(LIREX_FUZZ_CORPUS) / GetParam();
    ASSERT_TRUE(fs::is_directory(folder)) << folder << " holds no seeds";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files.push_back(entry.path());
    }
    // directory_iterator promises no order; sorting makes runs replay the inputs in the same
    // sequence.
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        const std::vector<uint8_t> bytes = read_file(file);
        EXPECT_EQ(target->run(bytes.data(), bytes.size()), 0) << file;
    }
}

// The target name becomes the test's suffix, so names must be unique and hold only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Harnesses, CorpusReplay, testing::ValuesIn(target_names()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// Every corpus folder belongs to a harness, so none is silently skipped.
TEST(CorpusReplayFolders, EachFolderHasItsHarness)
{
    const auto names = target_names();
    ASSERT_FALSE(names.empty());
    for (const auto& entry : fs::directory_iterator(LIREX_FUZZ_CORPUS)) {
        const std::string folder = entry.path().filename().string();
        EXPECT_TRUE(std::find(names.begin(), names.end(), folder) != names.end()) << folder;
    }
}

}  // namespace
