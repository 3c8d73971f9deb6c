#pragma once

#include <chrono>
#include <string>

namespace lirexctl {

// A status line on standard error for work that takes more than a second.
// It shows only on a terminal (pipes and logs stay clean) and only once the
// work has run for a second; it is overwritten in place and cleared when
// the object ends.
class Progress {
public:
    explicit Progress(std::string task);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(const std::string& status);
    double elapsed_seconds() const;

private:
    std::string task_;
    std::chrono::steady_clock::time_point start_;
    bool terminal_;
    bool shown_ = false;
};

}  // namespace lirexctl
