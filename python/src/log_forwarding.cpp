#include "log_forwarding.h"

#include <atomic>
#include <mutex>

#include "interpreter.h"
#include "lirex/lirex.h"

namespace py = pybind11;

namespace lirex_python {

namespace {

std::mutex g_log_mutex;
py::object* g_log_callable = nullptr;  // owned; freed with the GIL held
std::atomic<bool> g_log_enabled{false};

void log_trampoline(int32_t level, const char* message, void*)
{
    if (!g_log_enabled.load(std::memory_order_acquire) || !enter_log_handler()) {
        return;
    }
    {
        py::gil_scoped_acquire gil;
        std::lock_guard lock(g_log_mutex);
        if (g_log_callable != nullptr) {
            try {
                (*g_log_callable)(level, message != nullptr ? message : "");
            } catch (py::error_already_set& error) {
                // A failing log handler must not take a library thread down.
                error.discard_as_unraisable("lirex log handler");
            }
        }
    }
    leave_log_handler();
}

}  // namespace

void set_log_callable(py::object callable)
{
    const bool on = !callable.is_none();
    // Switch the library's handler first, so no call arrives for a callable
    // that is being replaced.
    g_log_enabled.store(false, std::memory_order_release);
    check(unlocked([&] { return Lirex_SetLogHandler(on ? log_trampoline : nullptr, nullptr); }),
          "setting the log handler");
    {
        std::lock_guard lock(g_log_mutex);
        delete g_log_callable;
        g_log_callable = on ? new py::object(std::move(callable)) : nullptr;
    }
    g_log_enabled.store(on, std::memory_order_release);
}

}  // namespace lirex_python
