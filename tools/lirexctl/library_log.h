#pragma once

namespace lirexctl {

// The library writes command and reply payloads, traces and its streaming
// log; none of it may reach the tool's standard output, which belongs to
// results and --json. Through the library's log handler those lines are
// dropped, or with --verbose written to standard error (traces included).
// Call before anything else of the library.
void route_library_log(bool verbose);

}  // namespace lirexctl
