#include "commands.h"
#include "interrupt.h"
#include "lirex/lirex_sim.h"
#include "output.h"
#include "tool_error.h"

namespace lirexctl {

int run_sim(const Invocation& inv)
{
    double limit = 0;
    if (auto s = inv.line.value("--seconds"))
        limit = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    if (!inv.line.positionals().empty())
        throw usage_error("sim takes no arguments");
    catch_interrupts();
    char path[256] = {};
    const int32_t rc = LirexSim_OpenSerial(path, sizeof path);
    if (rc != 0)
        throw_library_error("cannot start the virtual module's serial face", rc);
    if (inv.json) {
        Json json;
        json.begin_object().key("port").value(path).end_object();
        print("%s\n", json.str().c_str());
    } else {
        print("virtual module serving its serial face on %s\n", path);
        print("connect from another shell:  lirexctl --port %s get\n", path);
        print("Ctrl-C stops it\n");
    }
    if (limit > 0)
        sleep_unless_interrupted(limit);
    else
        while (!interrupted())
            sleep_unless_interrupted(3600);
    LirexSim_CloseSerial();
    return kExitOk;
}

}  // namespace lirexctl
