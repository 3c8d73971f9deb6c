#include "interpreter.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <pybind11/pybind11.h>

namespace lirex_python {

namespace {

std::atomic<bool> g_exiting{false};
std::atomic<std::thread::id> g_exit_thread{};
std::atomic<int> g_log_calls{0};

}  // namespace

void begin_interpreter_exit()
{
    g_exit_thread.store(std::this_thread::get_id());
    g_exiting.store(true);
    // A library thread that entered the log handler before the flag was
    // set still needs the GIL once; after it, none asks for it.
    PyThreadState* state = PyEval_SaveThread();
    while (g_log_calls.load() != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(state);
}

bool interpreter_exiting() { return g_exiting.load(); }

void park_if_exiting()
{
    if (!g_exiting.load() || g_exit_thread.load() == std::this_thread::get_id()) {
        return;
    }
    for (;;) {
        pause();
    }
}

bool enter_log_handler()
{
    g_log_calls.fetch_add(1);
    if (g_exiting.load()) {
        g_log_calls.fetch_sub(1);
        return false;
    }
    return true;
}

void leave_log_handler() { g_log_calls.fetch_sub(1); }

void raise_pending_signals()
{
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
}

}  // namespace lirex_python
