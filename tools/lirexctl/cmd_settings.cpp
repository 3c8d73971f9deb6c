/*
 * Reads settings from the module or writes one, and reports the outcome as text or JSON. Both
 * commands turn the command line into prepared operations before they open a session, so an error
 * thrown by the preparation ends the command before any session exists. The operations then run in
 * order over the session's link.
 */
#include <string>
#include <vector>

#include "commands.h"
#include "output.h"
#include "progress.h"
#include "settings.h"
#include "tool_error.h"

namespace lirexctl {

int run_get(const Invocation& inv)
{
    const auto& pos = inv.line.positionals();
    std::vector<ReadOperation> reads;
    std::vector<std::string> names;
    // With no name, each known setting is read without arguments. With one, the words after it
    // become the arguments of the read: "get NAME 1 2" prepares NAME with {1, 2}.
    if (pos.empty()) {
        for (const auto& name : all_setting_names()) {
            reads.push_back(prepare_read(name, {}, inv.selector));
            names.push_back(name);
        }
    } else {
        reads.push_back(prepare_read(pos[0], {pos.begin() + 1, pos.end()}, inv.selector));
        names.push_back(pos[0]);
    }

    Session session(inv.link, Session::Control::Open);
    // One command a setting, each after the reply drain (--drain).
    Progress progress("reading settings");
    std::vector<Reading> readings;
    for (size_t i = 0; i < reads.size(); ++i) {
        progress.update(names[i] + " (" + std::to_string(i + 1) + "/" + std::to_string(reads.size()) + ")");
        readings.push_back(reads[i](session.link()));
        if (!inv.json)
            print_reading(readings.back());
    }
    // The object is built after the last read, so a read that throws leaves no half-written JSON
    // on the output, while text mode has by then printed the settings that came before it.
    if (inv.json) {
        Json json;
        json.begin_object();
        for (const auto& r : readings)
            add_reading(json, r);
        json.end_object();
        print("%s\n", json.str().c_str());
    }
    return kExitOk;
}

int run_set(const Invocation& inv)
{
    const auto& pos = inv.line.positionals();
    if (pos.empty())
        throw usage_error("usage: lirexctl set NAME VALUE... (see 'lirexctl set --help')");
    const auto write = prepare_write(pos[0], {pos.begin() + 1, pos.end()}, inv.selector);

    Session session(inv.link, Session::Control::Open);
    const Change change = write(session.link());
    if (inv.json) {
        Json json;
        add_change(json, change);
        print("%s\n", json.str().c_str());
    } else {
        print_change(change);
    }
    return kExitOk;
}

}  // namespace lirexctl
