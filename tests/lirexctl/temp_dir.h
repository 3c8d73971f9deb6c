#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace lirexctl::test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/lirexctl-test-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Names directly inside the folder.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            names.push_back(e.path().filename().string());
        return names;
    }

    // Every file and folder below it, at any depth.
    size_t entry_count() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(path_))
            ++n;
        return n;
    }

private:
    std::string path_;
};

}  // namespace lirexctl::test
