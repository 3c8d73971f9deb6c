#pragma once

#include <exception>

#include "base/trace.h"
#include "lirex/lirex.h"

// Runs the body of an export inside the catch-all boundary: any exception
// is traced with the export's name and becomes 4. Locks taken inside the
// body are scoped objects, so they are released on the way out.
template <typename Body>
LIREX_RC RunGuarded(const char* exportName, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        TraceHook("<ERROR> %s : Exception occured\n", exportName);
        return LIREX_RC_EXCEPTION;
    }
}
