/*
 * Turns the link options of the command line into one LinkChoice, then opens and closes what that
 * choice needs. link_from refuses contradictory options before anything is opened. The Session
 * constructor installs the virtual module if asked, fills it from saved state or a recording, and
 * opens the library, the control link and the playback, in that order because the later steps use
 * what the earlier ones set up. The members record how far it got, so close_all can undo a partial
 * start as well as a full one.
 */
#include "session.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "progress.h"
#include "recorded_module.h"
#include "tool_error.h"
#include "virtual_state.h"

namespace lirexctl {

namespace {

bool valid_bt_address(const std::string& a)
{
    // Six pairs of hex digits and five colons make 6 * 2 + 5 = 17 characters.
    if (a.size() != 17)
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Colons belong at indexes 2, 5, 8, 11 and 14, which are those with remainder 2; the other
        // places must hold a hex digit.
        if (i % 3 == 2) {
            if (a[i] != ':')
                return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(a[i]))) {
            return false;
        }
    }
    return true;
}

std::string virtual_serial(uint32_t k)
{
    // k = 2 gives "LXV-0002". Even a ten-digit k fits: 4 + 10 characters and the terminator take
    // 15 of the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "LXV-%04u", k);
    return text;
}

constexpr const char* kVirtualHint = "; '--virtual' uses the virtual module instead";

}  // namespace

LinkChoice link_from(const CommandLine& line)
{
    LinkChoice link;
    link.virtual_module = line.has("--virtual");
    // A bare --virtual leaves virtual_count at its default; only a written count is parsed, and it
    // must lie between 1 and LIREX_SIM_MAX_MODULES.
    if (const auto count = line.value("--virtual"); count && !count->empty())
        link.virtual_count = static_cast<uint32_t>(parse_unsigned(*count, "--virtual", 1, LIREX_SIM_MAX_MODULES));
    link.still_scene = line.has("--still-scene");
    // At this point virtual_module reflects --virtual alone, since --playback sets it further
    // down; --still-scene with --playback is therefore refused here.
    if (link.still_scene && !link.virtual_module)
        throw usage_error("--still-scene goes with --virtual");
    // Counts the link options given, because link.kind remembers only the last one handled and
    // could not show that two were mixed.
    int chosen = 0;
    if (line.has("--usb")) {
        link.kind = LinkKind::Usb;
        ++chosen;
    }
    if (auto port = line.value("--port")) {
        link.kind = LinkKind::Serial;
        link.target = *port;
        if (link.target.empty())
            throw usage_error("--port needs a device path such as /dev/ttyUSB0");
        ++chosen;
    }
    if (auto bt = line.value("--bt")) {
        link.kind = LinkKind::Bluetooth;
        link.target = *bt;
        if (!valid_bt_address(link.target))
            throw usage_error("Bluetooth address must look like 00:11:22:33:44:55 (got '" + link.target + "')");
        ++chosen;
    }
    if (line.has("--serial")) {
        if (!link.virtual_module)
            throw usage_error("--serial is the virtual module's serial face: use it with --virtual, or "
                              "--port PATH for a real serial port");
        link.kind = LinkKind::VirtualSerial;
        ++chosen;
    }
    if (chosen > 1)
        throw usage_error("choose one link: --usb, --port PATH, --bt ADDRESS or --serial");
    // Asks for the option itself besides the kind, so that a USB kind without a written --usb does
    // not clash with --virtual.
    if (link.virtual_module && link.kind == LinkKind::Usb && line.has("--usb"))
        throw usage_error("choose one link: --usb is a real module, --virtual the virtual one");
    if (auto serial = line.value("--serial-number")) {
        if (link.kind != LinkKind::Usb)
            throw usage_error("--serial-number picks a USB module: use it with the USB link");
        if (serial->empty() || serial->size() > 127)
            throw usage_error("--serial-number needs the module's serial number (1 to 127 characters, see "
                              "'lirexctl list')");
        link.usb_serial = *serial;
    }
    for (const std::string& value : line.values("--module")) {
        ModulePick pick;
        const auto eq = value.find('=');
        // Splits at the first '=': "A1=/front" gives serial "A1" and prefix "/front". Without '=',
        // eq is npos and substr takes the whole value, leaving the prefix unset.
        pick.serial = value.substr(0, eq);
        if (eq != std::string::npos) {
            pick.prefix = value.substr(eq + 1);
            if (pick.prefix.empty())
                throw usage_error("--module " + value + ": the prefix after '=' is empty (e.g. --module " +
                                  pick.serial + "=/front)");
        }
        if (pick.serial.empty() || pick.serial.size() > 127)
            throw usage_error("--module needs a module's serial number (1 to 127 characters, see 'lirexctl list')");
        // Compares serials only, so "A1=/left" and "A1=/right" clash although their prefixes
        // differ.
        for (const ModulePick& other : link.modules)
            if (other.serial == pick.serial)
                throw usage_error("--module " + pick.serial + " is given twice");
        link.modules.push_back(std::move(pick));
    }
    // Has to follow the --serial-number block: until here usb_serial holds only what that option
    // gave, so a non-empty one proves both were used. With several modules it stays empty, and
    // link.modules alone carries the choice.
    if (!link.modules.empty()) {
        if (link.kind != LinkKind::Usb)
            throw usage_error("--module picks a module on USB: it takes no --port, --bt or --serial");
        if (!link.usb_serial.empty())
            throw usage_error("--module and --serial-number both pick the module: give one of them");
        // One module: every command goes to it, as with --serial-number.
        if (link.modules.size() == 1)
            link.usb_serial = link.modules.front().serial;
    }
    // The virtual module never answers late, so it needs no drain; a real
    // module gets the library's second.
    if (auto playback = line.value("--playback")) {
        if (playback->empty())
            throw usage_error("--playback needs a recording, e.g. --playback session.mcap");
        link.playback = *playback;
        // VirtualSerial needs no mention: --serial was accepted only together with --virtual,
        // which the next test refuses.
        if (link.kind == LinkKind::Serial || link.kind == LinkKind::Bluetooth)
            throw usage_error("--playback plays into the virtual module; it takes no --port or --bt");
        if (line.has("--virtual") || line.has("--usb"))
            throw usage_error("--playback plays into the virtual module; it takes no --virtual or --usb");
        // The recorded settings live in the virtual module.
        link.virtual_module = true;
    }
    if (line.has("--fast") || line.has("--loop")) {
        if (link.playback.empty())
            throw usage_error("--fast and --loop go with --playback FILE");
        // The two flags are independent bits, so giving both options plays fast and in a loop.
        link.playback_flags = (line.has("--fast") ? uint32_t{LIREX_PLAYBACK_FAST} : 0u) |
                              (line.has("--loop") ? uint32_t{LIREX_PLAYBACK_LOOP} : 0u);
    }
    // Worked out after the --playback block, which may have switched virtual_module on; any
    // earlier, a playback would get the 1000 ms meant for a real module. A written --drain
    // replaces either default.
    link.drain_ms = link.virtual_module ? 0 : 1000;
    if (auto drain = line.value("--drain"))
        link.drain_ms = static_cast<uint32_t>(parse_unsigned(*drain, "--drain", 0, 1000));
    return link;
}

std::string describe(const LinkChoice& link)
{
    std::string text;
    switch (link.kind) {
    case LinkKind::Usb: text = link.usb_serial.empty() ? "USB" : "USB, serial number " + link.usb_serial; break;
    case LinkKind::Serial: text = "serial " + link.target; break;
    case LinkKind::Bluetooth: text = "Bluetooth " + link.target; break;
    // link_from sets no target for this kind. The path appears here only after a Session opened
    // with Control::Open has stored it in its own copy of the choice.
    case LinkKind::VirtualSerial: text = "serial " + link.target; break;
    }
    if (!link.playback.empty())
        text += " (virtual module playing " + link.playback + ")";
    else if (link.virtual_module)
        text += " (virtual module)";
    return text;
}

Session::Session(const LinkChoice& link, Control control) : link_(link)
{
    try {
        if (link_.virtual_module) {
            const int32_t rc = link_.virtual_count == 1 ? LirexSim_Install() : LirexSim_InstallModules(link_.virtual_count);
            if (rc != 0)
                throw_library_error("cannot start the virtual module", rc);
            // Set only once the install has succeeded, so close_all does not uninstall a virtual
            // module that never started.
            sim_installed_ = true;
            if (link_.playback.empty()) {
                for (uint32_t k = 1; k <= link_.virtual_count; ++k)
                    states_.emplace_back(k == 1 ? std::string() : virtual_serial(k));
                for (VirtualState& state : states_)
                    state.restore();
                // A person looking at the virtual module sees something
                // move; one seed for every run, so what they see repeats.
                constexpr uint32_t kSceneSeed = 1;
                LirexSim_SetSceneMotion(link_.still_scene ? 0 : 1, kSceneSeed);
                for (uint32_t k = 2; k <= link_.virtual_count; ++k)
                    LirexSim_ModuleSetSceneMotion(virtual_serial(k).c_str(), link_.still_scene ? 0 : 1, kSceneSeed);
            } else {
                // Loaded before Lirex_OpenLibrary, which reads calibration and ToF settings as it
                // opens. The message is kept in recorded_ because part of it can be sent only
                // after the control link is up.
                recorded_ = recorded_settings(link_.playback);
                load_into_virtual_module(recorded_);
            }
        }
        if (control == Control::Open && link_.kind == LinkKind::VirtualSerial) {
            char path[256] = {};
            const int32_t rc = LirexSim_OpenSerial(path, sizeof path);
            if (rc != 0)
                throw_library_error("cannot start the virtual module's serial face", rc);
            sim_serial_ = true;
            // The simulator picks the path; storing it as the target lets open_connection and
            // describe treat this link like a serial port named by the user.
            link_.target = path;
        }
        if (control == Control::Open && link_.kind == LinkKind::Serial) {
            // A clear answer for a mistyped path before the library's open,
            // which would only report a failed link.
            struct stat st {};
            if (stat(link_.target.c_str(), &st) != 0)
                throw ToolError(kExitNoDevice, "no serial device " + link_.target + ": " + std::strerror(errno) +
                                                   "; 'lirexctl list' shows the ports that look like modules");
        }
        // Before the open: its startup reads go to that module too.
        if (const int32_t rc = Lirex_SetUsbSerialNumber(link_.usb_serial.c_str()); rc != 0)
            throw_library_error("cannot choose the USB module", rc);
        // Before the open: its startup reads use the drain too.
        if (const int32_t rc = Lirex_SetReplyDrain(link_.drain_ms); rc != 0)
            throw_library_error("cannot set the reply drain", rc);
        {
            // Opening the library reads the module's calibration and ToF
            // settings over a temporary USB link, a command at a time.
            Progress progress("opening the library", link_.virtual_module
                                                         ? "reading calibration and ToF settings of the virtual module"
                                                         : "reading calibration and ToF settings over USB");
            // The enclosing block ends right after this call, so the status line is cleared before
            // the next steps, and also when the open fails.
            const int32_t rc = Lirex_OpenLibrary(&library_);
            if (rc != 0)
                throw_library_error("cannot open the library", rc);
        }
        if (control == Control::Open) {
            open_connection();
            if (!link_.playback.empty())
                apply_control_settings(connection_, recorded_);
        }
        // Does not depend on the control link: a session without one still plays its recording. It
        // comes after apply_control_settings, so the module holds the recorded settings before the
        // playback is opened.
        if (!link_.playback.empty()) {
            const int32_t rc = Lirex_OpenPlayback(library_, link_.playback.c_str(), link_.playback_flags, &playback_);
            if (rc != 0)
                throw ToolError(kExitFileError, "cannot play " + link_.playback + ": " + describe_rc(rc));
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so whatever was
        // opened before the failure is released here.
        close_all();
        throw;
    }
}

// Replaces only the control connection; the library, the playback and the virtual module stay as
// they are. The old handle is set to null before the new open, so if that throws, close_all does
// not close it a second time and the call can be repeated.
void Session::reopen_link()
{
    if (connection_ != nullptr) {
        // A lost link has nothing left to close but its record.
        Lirex_CloseConnection(connection_);
        connection_ = nullptr;
    }
    open_connection();
}

// Opens the link that link_.kind names and stores it in connection_, or throws a ToolError with a
// hint suited to that kind. Used both by the constructor and by reopen_link, and needs library_ to
// be open.
void Session::open_connection()
{
    int32_t rc = LIREX_RC_FAILURE;
    std::wstring bt_address;
    switch (link_.kind) {
    case LinkKind::Usb: {
        Lirex_USBInfo info{4, "lirexctl"};
        rc = Lirex_OpenConnectionUsb(library_, info, &connection_);
        break;
    }
    case LinkKind::Serial:
    case LinkKind::VirtualSerial: {
        Lirex_SerialInfo info{link_.target.c_str(), 115200, 0, 1};
        rc = Lirex_OpenConnectionRs232(library_, info, &connection_);
        break;
    }
    case LinkKind::Bluetooth: {
        // Widens the address one character at a time, which is correct because valid_bt_address
        // has let through only hex digits and colons.
        bt_address.assign(link_.target.begin(), link_.target.end());
        int unused_context = 0;
        Lirex_ConnectionInfo info{};
        info.bluetooth.address = bt_address.c_str();
        info.bluetooth.context = &unused_context;
        rc = Lirex_OpenConnection(library_, LIREX_CONNECTION_BLUETOOTH, info, &connection_);
        break;
    }
    }
    if (rc == 0)
        return;
    // Clears whatever a failed open may have left in the handle, so that close_all does not try to
    // close it.
    connection_ = nullptr;
    std::string hint;
    switch (link_.kind) {
    case LinkKind::Usb:
        // When a serial number was asked for, the error names it and leaves out the general USB
        // advice below.
        if (!link_.usb_serial.empty())
            throw ToolError(kExitNoDevice, "no USB module with serial number " + link_.usb_serial + " opens: " +
                                               describe_rc(rc) + "; 'lirexctl list' shows the serial numbers");
        hint = "; is the module plugged in and readable (see the udev rules in the README)? 'lirexctl list' "
               "shows what is reachable";
        break;
    case LinkKind::Serial:
        // The port's "device refused its line settings": the path is no
        // serial line, so nothing can answer there.
        if (rc == LIREX_RC_EXCEPTION)
            throw ToolError(kExitNoDevice, "no module answers on " + link_.target +
                                               ": it is not a serial port; 'lirexctl list' shows the serial ports" +
                                               (link_.virtual_module ? "" : kVirtualHint));
        hint = "; check the path and that no other program holds the port";
        break;
    case LinkKind::Bluetooth: hint = "; is the module paired and in range?"; break;
    case LinkKind::VirtualSerial: break;
    }
    // Left out when the virtual module is already in use. The hint text begins with "; " because
    // it is appended to a finished message.
    if (!link_.virtual_module)
        hint += kVirtualHint;
    throw ToolError(kExitNoDevice, "cannot open the " + describe(link_) + " link: " + describe_rc(rc) + hint);
}

// Releases in dependency order: the connection and the playback were opened through the library,
// so they go before it, and the simulator goes last. Each member is reset once released, so a
// second call does nothing. It runs in a destructor and in a catch block, and being noexcept, it
// ends the program if an exception escapes.
void Session::close_all() noexcept
{
    if (connection_ != nullptr) {
        Lirex_CloseConnection(connection_);
        connection_ = nullptr;
    }
    if (playback_ != nullptr) {
        Lirex_ClosePlayback(playback_);
        playback_ = nullptr;
    }
    if (library_ != nullptr) {
        Lirex_CloseLibrary(library_);
        library_ = nullptr;
    }
    if (sim_serial_) {
        LirexSim_CloseSerial();
        sim_serial_ = false;
    }
    if (sim_installed_) {
        // Saves while the simulator is still installed. A playback is left out, as it was for the
        // restore, which keeps the recording's settings out of the saved state.
        if (link_.playback.empty())
            for (VirtualState& state : states_)
                state.save();
        LirexSim_Uninstall();
        sim_installed_ = false;
    }
}

Session::~Session() { close_all(); }

}  // namespace lirexctl
