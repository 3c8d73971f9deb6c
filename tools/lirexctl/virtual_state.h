#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace lirexctl {

// The virtual module lives inside each run of the tool; its settings are
// kept between runs in $XDG_STATE_HOME/lirex/virtual-module (by default
// ~/.local/state/lirex/), so that 'set' in one run is seen by 'get' in the
// next; with --virtual N, module k >= 2 keeps its own in
// virtual-module-LXV-000k. The file is replaced atomically and written only
// when the settings changed.
class VirtualState {
public:
    // The first module's state; a serial number names another one.
    explicit VirtualState(std::string serial = {}) : serial_(std::move(serial)) {}

    // The file, or "" when neither XDG_STATE_HOME (absolute) nor a home
    // folder is known.
    std::string path() const;

    // Loads the saved settings into the virtual module. A file that cannot
    // be read or does not parse is reported on standard error and the
    // module keeps its power-on defaults.
    void restore();
    // Saves the module's settings when they differ from what restore()
    // found. Failures are reported on standard error; nothing throws.
    void save() noexcept;

    // Removes every module's file; returns the first module's file when
    // anything was removed ("" for nothing). Throws ToolError when one
    // exists and cannot be removed.
    static std::string clear();

private:
    std::string state() const;
    bool load(const std::string& text, int32_t* line) const;

    std::string serial_;
    std::string loaded_;
};

}  // namespace lirexctl
