#pragma once

#include <string>

namespace lirexctl {

// The status line on standard error for work that can take a while: it
// shows from the start of the step, is redrawn in place as the step goes
// on, and is cleared when the step ends. It shows only on a terminal, so
// pipes and logs stay clean. Lines the tool prints while it shows (results
// on standard output, the library's lines with --verbose) first clear it,
// so that no result lands on the status line; it is drawn again after.
class Progress {
public:
    explicit Progress(std::string task, const std::string& status = {});
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(const std::string& status);

private:
    std::string task_;
    Progress* outer_;  // the step this one runs inside, shown again when it ends
    std::string outer_text_;
};

namespace detail {
void hide_status_line();
void show_status_line();
void lock_status_line();
void unlock_status_line();
}  // namespace detail

// Runs write() with the status line cleared, then draws it again. Safe
// from any thread.
template <typename Write>
void above_status_line(Write&& write)
{
    detail::lock_status_line();
    detail::hide_status_line();
    try {
        write();
    } catch (...) {
        detail::show_status_line();
        detail::unlock_status_line();
        throw;
    }
    detail::show_status_line();
    detail::unlock_status_line();
}

// "lirexctl: warning: TEXT" on standard error, above the status line.
void warn(const std::string& text);

}  // namespace lirexctl
