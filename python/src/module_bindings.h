// The modules of the library by serial number: listing, opening, and each
// module's own stream; and the virtual modules that stand in for them.
#pragma once

#include <pybind11/pybind11.h>

namespace lirex_python {

void bind_modules(pybind11::module_& m);

}  // namespace lirex_python
