/*
 * Runs the virtual module on a serial port until a time limit or an interrupt, or clears its saved
 * settings. With --usbip the work is handed to another function. In the serial case the saved
 * state is restored before the port opens and saved after it closes, so clients meet the settings
 * of the previous run and their changes are kept.
 */
#include "commands.h"
#include "interrupt.h"
#include "lirex/lirex_sim.h"
#include "output.h"
#include "sim_usbip.h"
#include "tool_error.h"
#include "virtual_state.h"

namespace lirexctl {

int run_sim(const Invocation& inv)
{
    double limit = 0;
    if (auto s = inv.line.value("--seconds"))
        limit = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    if (!inv.line.positionals().empty())
        throw usage_error("sim takes no arguments");
    // The reset returns before any serving starts, so other options such as --usbip have no effect
    // beside it.
    if (inv.line.has("--reset")) {
        const std::string removed = VirtualState::clear();
        if (inv.json) {
            Json json;
            json.begin_object().key("reset").value(true).key("removed");
            if (removed.empty())
                json.null();
            else
                json.value(removed);
            print("%s\n", json.end_object().str().c_str());
        } else if (removed.empty()) {
            print("the virtual module has no saved settings; it starts with its power-on defaults\n");
        } else {
            print("removed %s: the virtual module starts with its power-on defaults\n", removed.c_str());
        }
        return kExitOk;
    }
    if (inv.line.has("--usbip"))
        return run_sim_usbip(inv, limit);
    // Reached only without --usbip; refusing these options is clearer than silently ignoring them.
    if (inv.line.has("--isochronous"))
        throw usage_error("--isochronous goes with --usbip");
    if (inv.line.has("--modules"))
        throw usage_error("--modules goes with --usbip");
    catch_interrupts();
    // The same module as '--virtual': it starts from the settings the
    // last run left and keeps what the clients change.
    VirtualState state;
    state.restore();
    char path[256] = {};
    // If this fails, the exception leaves before state.save() is reached.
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
    // The port is closed before the save, so that the saved settings are the final ones.
    LirexSim_CloseSerial();
    state.save();
    return kExitOk;
}

}  // namespace lirexctl
