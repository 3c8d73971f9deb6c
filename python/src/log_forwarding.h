// The library's log lines, handed to one process-wide Python callable.
#pragma once

#include <pybind11/pybind11.h>

namespace lirex_python {

// None switches forwarding off. The callable is called with the GIL held,
// from whichever thread logs, as callable(level, message).
void set_log_callable(pybind11::object callable);

}  // namespace lirex_python
