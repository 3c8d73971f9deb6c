#pragma once

#include <string>

namespace lirexctl {

// The virtual module lives inside each run of the tool; its settings are
// kept between runs in $XDG_STATE_HOME/lirex/virtual-module (by default
// ~/.local/state/lirex/), so that 'set' in one run is seen by 'get' in the
// next. The file is replaced atomically and written only when the settings
// changed.
class VirtualState {
public:
    // The file, or "" when neither XDG_STATE_HOME (absolute) nor a home
    // folder is known.
    static std::string path();

    // Loads the saved settings into the virtual module. A file that cannot
    // be read or does not parse is reported on standard error and the
    // module keeps its power-on defaults.
    void restore();
    // Saves the module's settings when they differ from what restore()
    // found. Failures are reported on standard error; nothing throws.
    void save() noexcept;

    // Removes the file; returns what was removed ("" for nothing).
    // Throws ToolError when it exists and cannot be removed.
    static std::string clear();

private:
    std::string loaded_;
};

}  // namespace lirexctl
