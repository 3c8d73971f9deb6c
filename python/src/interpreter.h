// How the native module gives up and takes back the GIL, and how it stays
// out of an interpreter that is ending.
//
// Two rules keep exit clean while other threads are inside the library:
// - the GIL is taken back by a plain call, never from a destructor, so an
//   interpreter that ends a thread on its way back unwinds it through
//   frames that may throw;
// - once the package's exit hook has run, a thread other than the one
//   ending the interpreter never takes the GIL again and never calls into
//   the library again: it stays parked until the process is gone, as a
//   daemon thread would be stopped at exit anyway.
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <string>

namespace lirex_python {

// A library result that is not success, on its way to Python.
struct ResultError {
    int32_t rc;
    std::string context;
};

inline void check(int32_t rc, const char* context)
{
    if (rc != 0) {
        throw ResultError{rc, context};
    }
}

// Called once by the package's exit hook, with the GIL held, before the
// libraries are closed. Waits (GIL released) until no library thread is
// inside the log handler any more.
void begin_interpreter_exit();
bool interpreter_exiting();

// Parks this thread for good when it may no longer take the GIL or call
// the library. Call with the GIL released.
void park_if_exiting();

// The log handler's way in from a library thread: false once the
// interpreter is ending, and then no GIL is taken.
bool enter_log_handler();
void leave_log_handler();

// Runs call with the GIL released and returns its result.
template <typename Call>
auto unlocked(Call&& call) -> decltype(call())
{
    PyThreadState* state = PyEval_SaveThread();
    park_if_exiting();
    try {
        auto result = call();
        park_if_exiting();
        PyEval_RestoreThread(state);
        return result;
    } catch (...) {
        park_if_exiting();
        PyEval_RestoreThread(state);
        throw;
    }
}

// Raises the pending Python exception (KeyboardInterrupt from Ctrl-C) when
// a signal handler asked for one. Call with the GIL held.
void raise_pending_signals();

}  // namespace lirex_python
