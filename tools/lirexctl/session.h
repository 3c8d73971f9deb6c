#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "record/messages.h"
#include "virtual_state.h"

namespace lirexctl {

enum class LinkKind {
    Usb,            // the module's USB bulk face (HID when bulk does not open)
    Serial,         // a serial device path
    Bluetooth,      // RFCOMM to an address
    VirtualSerial,  // the virtual module's serial face on a pseudo-terminal
};

// A module picked with --module SERIAL[=PREFIX]: PREFIX is where publish
// puts its topics (empty: a prefix made from the serial number).
struct ModulePick {
    std::string serial;
    std::string prefix;
};

struct LinkChoice {
    LinkKind kind = LinkKind::Usb;
    std::string target;  // serial path or Bluetooth address
    bool virtual_module = false;
    // --virtual N: how many virtual modules (serial numbers LXV-0001 up).
    uint32_t virtual_count = 1;
    // --module (-m), in the order given. One picks the USB module every
    // command goes to, as --serial-number does; several are for stream and
    // publish.
    std::vector<ModulePick> modules;
    // --still-scene: the virtual module's frames stay the same; without it
    // its scene is live (from a fixed seed, so runs repeat).
    bool still_scene = false;
    // How long the library's drain before each command waits (--drain).
    uint32_t drain_ms = 1000;
    std::string usb_serial;  // --serial-number: the USB module to open; empty for the first one
    // --playback FILE (with --fast, --loop): frames from a recording, the
    // virtual module holding the recorded settings.
    std::string playback;
    uint32_t playback_flags = 0;
};

// Reads --port, --usb, --bt, --serial, --virtual and --drain; throws a
// usage error for contradicting choices, a malformed address or a drain
// out of range.
LinkChoice link_from(const CommandLine& line);
// "USB", "serial /dev/ttyUSB0", ... with "(virtual module)" where it applies.
std::string describe(const LinkChoice& link);

// The library opened for one subcommand, and optionally a control link.
// Everything it opened is closed in reverse order when it ends, also when
// the opening fails half-way.
class Session {
public:
    enum class Control { Open, None };

    // Throws ToolError: kExitNoDevice when the link does not open.
    Session(const LinkChoice& link, Control control);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void* link() const { return connection_; }
    void* library() const { return library_; }
    // The open playback of --playback, else null.
    void* playback() const { return playback_; }
    // Opens the control link again after the module came back from an
    // unplug; the lost connection's key opens anew. Throws as the
    // constructor does when it does not open (yet).
    void reopen_link();
    const LinkChoice& choice() const { return link_; }

private:
    void open_connection();
    void close_all() noexcept;

    LinkChoice link_;
    std::vector<VirtualState> states_;  // a virtual module each
    lirex::record::SettingsMessage recorded_;
    bool sim_installed_ = false;
    bool sim_serial_ = false;
    void* library_ = nullptr;
    void* connection_ = nullptr;
    void* playback_ = nullptr;
};

}  // namespace lirexctl
