/*
 * Starts the lirexctl binary as a child process and collects its output and exit code for the
 * tests. One variant reads standard output and standard error through separate pipes, the other
 * through a single pseudo-terminal. Both read until the child's side closes or the deadline
 * passes, kill the child in the latter case, and then reap it. The children inherit the state
 * folder set in this process's environment before main runs.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "temp_dir.h"

namespace lirexctl::test {

namespace {

// The virtual module keeps its settings under $XDG_STATE_HOME: every run of
// the tool from this test process shares one temporary state folder,
// removed when the process ends, and never touches the user's own.
struct StateHome {
    StateHome()
    {
        // dir is a member, so it is already built when this body runs, although it is declared
        // below.
        setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    }
    TempDir dir;
} g_state_home;

}  // namespace

const std::string& state_home() { return g_state_home.dir.path(); }

ToolRun run_tool(const std::vector<std::string>& args, int timeout_s)
{
    // Close-on-exec drops the original pipe ends in the tool; the copies dup2 makes on descriptors
    // 1 and 2 do not carry the flag and stay open.
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(LIREXCTL_PATH));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(LIREXCTL_PATH, argv.data());
        // Reached only if execv fails. _exit skips the static destructors, which in this forked
        // copy would include the one of the shared state folder.
        _exit(127);
    }
    // The parent must give up its write ends, or the reads would never see end of file and every
    // run would last until the deadline.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ToolRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    bool killed = false;
    // Both pipes are drained in one loop; reading them one after the other could block the tool on
    // a full pipe.
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // A timeout or an interrupted call goes back to the top, where the time left is worked out
        // anew.
        if (poll(fds, 2, static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe has fd -1, which poll ignores. POLLHUP can come without POLLIN, and
            // the read is still needed then to see the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    // Also needed after a kill, or the child would remain as a zombie.
    waitpid(pid, &status, 0);
    // A tool that died by a signal reports 128 plus its number, as a shell does: 11 gives 139.
    run.exit_code = killed ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return run;
}

ToolRun run_tool_on_terminal(const std::vector<std::string>& args, int timeout_s)
{
    int master = -1;
    // The child gets the terminal as its standard input, output and error, so the streams arrive
    // mixed and run.err stays empty.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return {};
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(LIREXCTL_PATH));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(LIREXCTL_PATH, argv.data());
        _exit(127);
    }
    ToolRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool killed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fd{master, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO once the child has closed the terminal
        run.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = killed ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return run;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    // A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

}  // namespace lirexctl::test
