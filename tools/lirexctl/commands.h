#pragma once

#include <cstdint>

#include "command_line.h"
#include "session.h"

namespace lirexctl {

// What every subcommand receives: its command line (options and the
// positionals after the subcommand's name) and the global choices.
struct Invocation {
    CommandLine line;
    LinkChoice link;
    bool json = false;
    uint32_t selector = 0;
};

int run_list(const Invocation& inv);
int run_info(const Invocation& inv);
int run_get(const Invocation& inv);
int run_set(const Invocation& inv);
int run_calibration(const Invocation& inv);
int run_capture(const Invocation& inv);
int run_stream(const Invocation& inv);
// stream with several --module.
int run_stream_modules(const Invocation& inv);
int run_sim(const Invocation& inv);
int run_record(const Invocation& inv);
int run_inspect(const Invocation& inv);
#ifdef LIREX_HAVE_VIEW
int run_view(const Invocation& inv);
#endif
#ifdef LIREX_HAVE_ROS2
int run_publish(const Invocation& inv);
// publish with several --module.
int run_publish_modules(const Invocation& inv);
int run_echo(const Invocation& inv);
#endif

}  // namespace lirexctl
