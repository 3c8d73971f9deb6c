#pragma once

// Every error and information message of the control path, the ports and
// the frame pipeline goes through TraceHook. The texts ("<ERROR> ..." and
// "<INFO> ...", printf syntax) are part of the library's interface; they are
// forwarded, formatted, to the "console" logger at debug level, so they stay
// hidden at the default level and appear once an application lowers it
// (toflib_set_logging_level); an application's log handler receives them at
// LIREX_LOG_DEBUG.
void TraceHook(const char* format, ...) __attribute__((format(printf, 1, 2)));
