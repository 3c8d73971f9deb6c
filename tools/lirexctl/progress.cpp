#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace lirexctl {

namespace {

// The library's threads print through the log handler while the main
// thread draws: one lock keeps the two from mixing on the terminal.
std::recursive_mutex g_mutex;
Progress* g_current = nullptr;
std::string g_text;    // what the status line says while a step runs
bool g_shown = false;  // the line is on the terminal now

bool on_terminal()
{
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

void draw()
{
    if (!on_terminal() || g_text.empty())
        return;
    std::fprintf(stderr, "\r\033[K%s", g_text.c_str());
    std::fflush(stderr);
    g_shown = true;
}

void erase()
{
    if (!g_shown)
        return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    g_shown = false;
}

}  // namespace

namespace detail {
void lock_status_line() { g_mutex.lock(); }
void unlock_status_line() { g_mutex.unlock(); }
void hide_status_line() { erase(); }
void show_status_line() { draw(); }
}  // namespace detail

Progress::Progress(std::string task, const std::string& status) : task_(std::move(task))
{
    std::lock_guard lock(g_mutex);
    outer_ = g_current;
    outer_text_ = g_text;
    g_current = this;
    g_text = status.empty() ? task_ : task_ + ": " + status;
    draw();
}

Progress::~Progress()
{
    std::lock_guard lock(g_mutex);
    erase();
    g_current = outer_;
    g_text = outer_text_;
    draw();
}

void Progress::update(const std::string& status)
{
    std::lock_guard lock(g_mutex);
    if (g_current != this)
        return;
    g_text = status.empty() ? task_ : task_ + ": " + status;
    draw();
}

void warn(const std::string& text)
{
    above_status_line([&text]() { std::fprintf(stderr, "lirexctl: warning: %s\n", text.c_str()); });
}

}  // namespace lirexctl
