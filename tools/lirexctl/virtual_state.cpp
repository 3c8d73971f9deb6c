/*
 * Keeps the virtual module's settings as text in a file between runs of the tool. restore() notes
 * the module's present state and then loads the file over it; save() asks the module for its state
 * again and writes only if that text differs from the one noted in loaded_. restore() therefore
 * has to come before the run changes anything, and save() after. Trouble with the file becomes a
 * warning in both, whereas clear() throws.
 */
#include "virtual_state.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "files/atomic_file.h"
#include "files/file_error.h"
#include "lirex/lirex_sim.h"
#include "progress.h"
#include "tool_error.h"

namespace lirexctl {

namespace {

// Far above any state the module can hold (the calibration block is at
// most 64 KiB, twice that as text).
constexpr std::uintmax_t kMaxStateBytes = 1 << 20;

std::string state_home()
{
    // The base-directory rules ignore a relative XDG_STATE_HOME.
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
        return xdg;
    // A missing or relative HOME falls back to the user's entry in the password database. If that
    // gives no absolute path either, the result is "", which path() passes on and its callers take
    // as "nothing is kept".
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* entry = getpwuid(getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/')
        return "";
    return std::string(home) + "/.local/state";
}

}  // namespace

std::string VirtualState::path() const
{
    const std::string home = state_home();
    if (home.empty())
        return "";
    // With HOME=/home/me and no XDG_STATE_HOME, serial LXV-0002 gives
    // /home/me/.local/state/lirex/virtual-module-LXV-0002; an empty serial gives the same path
    // without the suffix.
    return home + "/lirex/virtual-module" + (serial_.empty() ? "" : "-" + serial_);
}

std::string VirtualState::state() const
{
    const char* serial = serial_.c_str();
    size_t needed = 0;
    // The first call has no buffer and only learns the length. The second fills a buffer one byte
    // longer, and the returned string is cut to needed, so that the spare byte stays out of the
    // comparison in save().
    serial_.empty() ? LirexSim_SaveState(nullptr, 0, &needed) : LirexSim_ModuleSaveState(serial, nullptr, 0, &needed);
    std::vector<char> text(needed + 1);
    const int32_t rc = serial_.empty() ? LirexSim_SaveState(text.data(), text.size(), &needed)
                                       : LirexSim_ModuleSaveState(serial, text.data(), text.size(), &needed);
    if (rc != 0)
        throw_library_error("reading the virtual module's settings", rc);
    return std::string(text.data(), needed);
}

bool VirtualState::load(const std::string& text, int32_t* line) const
{
    return (serial_.empty() ? LirexSim_LoadState(text.data(), text.size(), line)
                            : LirexSim_ModuleLoadState(serial_.c_str(), text.data(), text.size(), line)) == 0;
}

void VirtualState::restore()
{
    // What an unchanged module looks like, so that a run that changes
    // nothing writes nothing.
    loaded_ = state();
    const std::string file = path();
    std::error_code ec;
    // No file is the ordinary case of a first run, so it returns without a warning, and loaded_
    // keeps the power-on state.
    if (file.empty() || !std::filesystem::exists(file, ec))
        return;
    const std::string damaged = "the virtual module's saved settings in " + file;
    const std::string fallback = "; using the power-on defaults ('lirexctl sim --reset' removes the file)";
    const auto size = std::filesystem::file_size(file, ec);
    // The size is checked before reading, so an overlarge file is not pulled into memory.
    if (ec || size > kMaxStateBytes) {
        warn(damaged + (ec ? " cannot be read: " + ec.message() : " are too large to be genuine") + fallback);
        return;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) {
        warn(damaged + " cannot be read: " + std::strerror(errno) + fallback);
        return;
    }
    const std::string saved = text.str();
    int32_t line = 0;
    if (!load(saved, &line)) {
        warn(damaged + " are damaged" + (line > 0 ? " (line " + std::to_string(line) + ")" : std::string()) +
             fallback);
        return;
    }
    // From here save() compares with the file's own text. Every earlier return leaves the power-on
    // state in loaded_ instead, so a rejected file is replaced only after the settings change.
    loaded_ = saved;
}

void VirtualState::save() noexcept
{
    try {
        const std::string file = path();
        if (file.empty())
            return;
        const std::string now = state();
        if (now == loaded_)
            return;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        write_file_atomically(file, now.data(), now.size());
        // Reached only once the write succeeded; after a failure a later save() still sees a
        // difference and tries again.
        loaded_ = now;
    } catch (const std::exception& e) {
        warn(std::string("cannot keep the virtual module's settings: ") + e.what());
    } catch (...) {
        warn("cannot keep the virtual module's settings");
    }
}

std::string VirtualState::clear()
{
    const std::string file = VirtualState().path();
    if (file.empty())
        return "";
    bool removed = false;
    // Goes through every serial the simulator allows, not just those of this run. Module 1 has the
    // name without a suffix; k = 2 gives LXV-0002.
    for (uint32_t k = 1; k <= LIREX_SIM_MAX_MODULES; ++k) {
        char serial[16];
        std::snprintf(serial, sizeof serial, "LXV-%04u", k);
        const std::string each = k == 1 ? file : VirtualState(serial).path();
        std::error_code ec;
        // remove() returns false with ec clear when there is no such file, which is not an error
        // here.
        if (std::filesystem::remove(each, ec)) {
            removed = true;
        } else if (ec) {
            throw ToolError(kExitFileError, each + ": " + ec.message());
        }
    }
    return removed ? file : "";
}

}  // namespace lirexctl
