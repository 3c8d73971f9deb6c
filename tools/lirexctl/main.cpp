// lirexctl: the command-line tool of the lirex library.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.h"
#include "files/file_error.h"
#include "library_log.h"
#include "lirex/lirex.h"
#include "output.h"
#include "settings.h"
#include "tool_error.h"

namespace lirexctl {
namespace {

// A row of the command table. run parses the command line against the global options plus the
// row's own, then returns what the row's function returns as the exit code of the process.
struct Subcommand {
    // Matched exactly, with no abbreviations.
    const char* name;
    // One line for the command list of print_main_help.
    const char* summary;
    // Null where help_of builds the text itself.
    const char* help;  // usage and details
    std::vector<OptionSpec> options;
    int (*run)(const Invocation&);
};

// Options that go with every command. They may stand before or after its name, because run cuts
// the name out and parses the remaining tokens as one line. An option that takes a value must be
// marked so here, or find_subcommand_index would take its value for the command. --virtual is the
// one with an optional value: the next token belongs to it only when is_count accepts it.
const std::vector<OptionSpec> kGlobalOptions = {
    {"--port", true}, {"--usb", false},     {"--bt", true},      {"--serial", false}, {"--virtual", false, true},
    {"--module", true}, {"-m", true, false, "--module"},
    {"--drain", true}, {"--selector", true}, {"--json", false}, {"--verbose", false}, {"--help", false},  {"-h", false},
    {"--version", false}, {"--serial-number", true}, {"--playback", true}, {"--fast", false}, {"--loop", false},
    {"--still-scene", false},
};

// Closes the help of capture, record and stream, so the text of these options is kept in one
// place.
const char* kStreamOptions =
    "  --host-interleave   fold raw lines into output lines on the host, the module\n"
    "                      sending them unfolded (opens the control link; two commands)\n"
    "  --preset 20|50      stream preset: 20 is 4 x 120 pulses, 50 is 2 x 360 pulses\n"
    "  --format INDEX      stream format by index (see 'lirexctl info')\n"
    "                      (default: the format that matches the module's current layout)\n";

// Builds the table anew at each call, and the order of the rows is the order in the main help. A
// pointer to a row is good only as long as the returned vector lives, which is why run keeps its
// own copy. The rows inside the #ifdef blocks exist only in builds with those features; elsewhere
// their names are reported as unknown commands.
std::vector<Subcommand> subcommands()
{
    // The flag beside an option says whether it takes a value: --frames does, --force stands
    // alone. get, set, capture, stream and record have a null help text, and each of them needs
    // its own branch in help_of; a new row with a null text and no branch there would build a
    // std::string from a null pointer.
    return {
        {"list", "modules this machine can reach",
         "usage: lirexctl list [--virtual [N]] [--json]\n"
         "Lists every module on USB, one entry each: its serial number, its USB port path,\n"
         "the faces found (bulk 04b4:0003, HID 04b4:0004, video bridge 04b4:00c3 with its\n"
         "node) and its product strings; then the faces one by one, the video bridges'\n"
         "formats, and serial ports (/dev/ttyUSB*, /dev/ttyACM*). With --virtual also the\n"
         "virtual modules. Exits 3 when nothing is found.\n",
         {},
         run_list},
        {"info", "library version, link, settings, frame layout, stream formats, calibration",
         "usage: lirexctl info [LINK] [--serial-number S] [--json]\n"
         "Reads every setting (a command each, about a second against a real module),\n"
         "the USB identity strings where the link has them, the frame layout, the video\n"
         "bridge's stream formats and a summary of the calibration block.\n",
         {},
         run_info},
        {"get", "read one setting, or all of them",
         nullptr,  // built from the settings table
         {},
         run_get},
        {"set", "change a setting",
         nullptr,
         {},
         run_set},
        {"calibration", "save the calibration block to a file, or load it from one",
         "usage: lirexctl calibration save FILE\n"
         "       lirexctl calibration load FILE [--force]\n"
         "The block holds at most 65536 bytes and moves in 4000-byte chunks, one command\n"
         "each (about a second each against a real module). load refuses a file without\n"
         "the calibration signature unless --force is given. save writes the file only\n"
         "once the whole block is read.\n",
         {{"--force", false}},
         run_calibration},
        {"capture", "capture frames to PCD, PLY, PNG and raw files",
         nullptr,
         {{"--frames", true}, {"--preset", true}, {"--format", true}, {"--output", true}, {"--host-interleave", false},
          {"--record-format", false}},
         run_capture},
        {"stream", "live frame statistics until Ctrl-C",
         nullptr,
         {{"--seconds", true}, {"--preset", true}, {"--format", true}, {"--host-interleave", false},
          {"--reconnect", false}},
         run_stream},
        {"sim", "serve the virtual module's serial face on a pseudo-terminal",
         "usage: lirexctl sim [--seconds N] [--json]\n"
         "       lirexctl sim --usbip [--modules N] [--isochronous] [--seconds N] [--json]\n"
         "       lirexctl sim --reset\n"
         "Prints the pty's path; another process connects with 'lirexctl --port PATH ...'.\n"
         "Runs until Ctrl-C (or for N seconds).\n"
         "The virtual module keeps its settings between runs (of 'sim' and of any\n"
         "command with --virtual) in $XDG_STATE_HOME/lirex/virtual-module, by default\n"
         "~/.local/state/lirex/virtual-module. --reset removes that file, so the next\n"
         "run starts with the module's power-on defaults.\n"
         "--usbip attaches the whole module to this machine's kernel as USB devices\n"
         "through vhci_hcd (root; 'modprobe vhci-hcd' first): the control face over\n"
         "bulk and HID, and the video bridge as a UVC camera (bulk streaming, or\n"
         "isochronous with --isochronous). Every program then reaches it through the\n"
         "kernel's own drivers; Ctrl-C detaches it. --modules N attaches N modules,\n"
         "serial numbers LXV-0001 .. LXV-000N, each device carrying its module's (each\n"
         "face takes one of vhci_hcd's eight high-speed ports: two whole modules fit).\n",
         {{"--seconds", true}, {"--reset", false}, {"--usbip", false}, {"--isochronous", false}, {"--modules", true}},
         run_sim},
        {"record", "record the stream (raw frames, settings) to an MCAP file",
         nullptr,
         {{"--seconds", true}, {"--frames", true}, {"--derived", false}, {"--compression", true},
          {"--preset", true}, {"--format", true}, {"--host-interleave", false}},
         run_record},
        {"inspect", "what a recording holds: channels, counts, duration, settings, whether it was cut",
         "usage: lirexctl inspect FILE.mcap [--json]\n"
         "Reads the file's summary, or scans a file that was cut off while being written\n"
         "and says so; needs no module.\n",
         {},
         run_inspect},
#ifdef LIREX_HAVE_ROS2
        {"publish", "publish the frames as ROS 2 topics (points, depth, range and intensity images, transforms)",
         "usage: lirexctl publish [--prefix /lirex] [--frame-id NAME_link] [--parent-frame F --pose X,Y,Z,R,P,Y]\n"
         "                        [--reliable] [--domain N] [--ros-distro humble|jazzy]\n"
         "                        [--rate HZ] [--seconds S] [--frames N] [--wait-subscribers N]\n"
         "                        [--preset 20|50 | --format INDEX] [--host-interleave] [LINK] [--json]\n"
         "Topics: PREFIX/points (sensor_msgs/PointCloud2: x, y, z in metres and intensity,\n"
         "float32, organised, NaN where a pixel has no range, in the reference-plane frame),\n"
         "PREFIX/depth/image_raw (16UC1 depth: millimetres along the viewing axis, 0 for no\n"
         "data), PREFIX/range/image_raw (16UC1: the module's range channel, millimetres along\n"
         "each pixel's beam) and PREFIX/intensity/image_raw (mono16), the images in the\n"
         "optical frame, stamped with the capture time. /tf_static (reliable, transient\n"
         "local) holds the frames: BASE_link (x forward, z up) -> BASE_optical_frame (z\n"
         "forward, x right, y down) -> BASE_reference (the reference plane), BASE from the\n"
         "prefix (/lirex: lirex) or --frame-id; --parent-frame F --pose (metres, radians)\n"
         "adds F -> BASE_link. The node BASE_publisher is announced on ros_discovery_info\n"
         "with the Gid size of --ros-distro (default jazzy). QoS: ROS 2's sensor-data\n"
         "profile (best effort, keep last 5), or reliable with --reliable. Domain: --domain,\n"
         "else ROS_DOMAIN_ID, else 0; network settings from CYCLONEDDS_URI. A frame the\n"
         "network has no time for is dropped (counted), never queued. Prints once a\n"
         "second: frames published, dropped and the subscribers matched. Runs until\n"
         "Ctrl-C, S seconds or N frames.\n"
         "  --rate HZ             publish at most HZ frames a second\n"
         "  --wait-subscribers N  start once N subscribers of the points are matched\n",
         {{"--prefix", true}, {"--frame-id", true}, {"--parent-frame", true}, {"--pose", true},
          {"--ros-distro", true}, {"--reliable", false}, {"--domain", true}, {"--rate", true},
          {"--seconds", true}, {"--frames", true}, {"--wait-subscribers", true}, {"--preset", true},
          {"--format", true}, {"--host-interleave", false}},
         run_publish},
        {"echo", "print what a ROS 2 topic carries: rate, size, first point, latency",
         "usage: lirexctl echo TOPIC [--domain N] [--reliable] [--seconds S] [--count N] [--json]\n"
         "Subscribes to TOPIC (a ROS name, e.g. /lirex/points) once a publisher announces\n"
         "it, decodes each PointCloud2 or Image and prints once a second the rate, the\n"
         "sample size, the first valid point (or pixel) and the latency from the\n"
         "message's stamp (across machines as good as their clocks agree). Best effort\n"
         "unless --reliable. Runs until Ctrl-C, S seconds or N samples; exits 3 when no\n"
         "publisher appeared within S seconds.\n"
         "A TFMessage topic (/tf_static) prints each transform instead: parent, child,\n"
         "translation in metres and roll, pitch, yaw in radians, as publish --pose takes\n"
         "them; latched transforms written before echo started arrive too.\n",
         {{"--domain", true}, {"--reliable", false}, {"--seconds", true}, {"--count", true}},
         run_echo},
#endif
#ifdef LIREX_HAVE_VIEW
        {"view", "the module live in a browser and in Foxglove: web page and WebSocket server",
         "usage: lirexctl view [--listen ADDR:PORT] [--allow-origin ORIGIN ...] [--output DIR]\n"
         "                     [--seconds S] [--preset 20|50 | --format INDEX] [LINK] [--json]\n"
         "       lirexctl --module SERIAL[=PREFIX] [--module ...] view [--preset 20|50] ...\n"
         "Serves on ADDR:PORT (default 127.0.0.1:8765; port 0 picks a free one) a page\n"
         "with the depth and intensity images, the 3D point cloud, the frame rate, drops\n"
         "and latency, and the module's pulsing, data format and preset, and speaks the\n"
         "Foxglove WebSocket protocol (foxglove.websocket.v1) on the same port: the\n"
         "topics /lirex/points, /lirex/depth/image_raw and /lirex/intensity/image_raw as\n"
         "ROS 2 messages in CDR. Prints the page's address with its token: changing a\n"
         "setting or saving a frame (PCD and PNGs into DIR, default the current folder)\n"
         "needs it. Requests from web pages of other origins are refused unless given\n"
         "with --allow-origin; an address other than loopback is warned about.\n"
         "--module shows each module named by its USB serial number side by side, its\n"
         "topics under PREFIX or /lirex/SERIAL (letters and digits kept, other\n"
         "characters '_'), streaming in preset 20 unless --preset says otherwise\n"
         "(e.g. lirexctl --virtual 2 -m LXV-0001 -m LXV-0002 view).\n"
         "Runs until Ctrl-C (or for S seconds).\n",
         {{"--listen", true}, {"--allow-origin", true}, {"--output", true}, {"--seconds", true},
          {"--preset", true}, {"--format", true}},
         run_view},
#endif
    };
}

// Returns the full help text of one command. Five commands are put together here, because their
// text includes settings_help() or kStreamOptions, which are shared; the others return the text of
// their row.
std::string help_of(const Subcommand& c)
{
    // Held as a std::string so that the comparisons below compare the text and not the pointers.
    const std::string name = c.name;
    // settings_help() supplies the list of names here and for set, so both show the same settings.
    if (name == "get")
        return "usage: lirexctl get [NAME [ARGS]] [--selector 0..2] [LINK] [--json]\n"
               "Without NAME reads every setting but spi (a command each, about a second\n"
               "against a real module).\n"
               "Settings:\n" +
               settings_help();
    if (name == "set")
        return "usage: lirexctl set NAME VALUE... [--selector 0..1 (spi: 0..2)] [LINK]\n"
               "Values are checked before anything is sent. Settings:\n" +
               settings_help();
    // The std::string around the literal is needed: kStreamOptions is a plain pointer, and two
    // character pointers cannot be added. The same holds for record and stream below.
    if (name == "capture")
        return std::string("usage: lirexctl capture [--frames N] [--preset 20|50 | --format INDEX]\n"
                           "                        [--output DIR] [FILE...] [LINK] [--json]\n"
                           "Each FILE's name says what goes into it:\n"
                           "  NAME.pcd                  point cloud, PCD 0.7 binary, organised (WIDTH x HEIGHT of\n"
                           "                            the image): float x y z in metres, intensity; NaN where a\n"
                           "                            pixel has no range (axes: docs/coordinates.md)\n"
                           "  NAME.ply                  the same cloud, PLY binary little-endian\n"
                           "  NAME.png, ...range.png    range image: the module's range channel (millimetres\n"
                           "                            along each pixel's beam), 16-bit grey\n"
                           "  ...depth.png              depth image: millimetres along the viewing axis, as\n"
                           "                            depth/image_raw holds it (0: no data), 16-bit grey\n"
                           "  ...intensity.png          intensity image, 16-bit grey\n"
                           "  ...preview.png            range preview, 8-bit colour-mapped\n"
                           "  ...depth-preview.png      depth preview, 8-bit colour-mapped\n"
                           "  ...intensity-preview.png  intensity preview, 8-bit colour-mapped\n"
                           "  NAME.raw                  the raw frame (16-bit little-endian samples)\n"
                           "  NAME.pcdraw               the library's point-cloud record as it is\n"
                           "--output DIR writes all of them as DIR/frame.pcd, DIR/frame-range.png, ...\n"
                           "With --frames N above 1 the frame's sequence number from the bridge goes before\n"
                           "the extension (frame-0042.pcd), so a gap in the names is a frame lost. Files\n"
                           "appear only when complete; they are written behind the stream and reach the\n"
                           "disk together at the end. All files of one frame come from the same frame.\n"
                           "Prints the frame rate, the frames the host dropped and the frames missing from\n"
                           "the bridge's sequence numbers.\n"
                           "Options:\n"
                           "  --frames N          frames to capture (default 1)\n"
                           "  --record-format     .pcd and .ply hold the library's point record as it is:\n"
                           "                      integer x y z in module units, one row, invalid at 0 0 0\n") +
               kStreamOptions;
    if (name == "record")
        return std::string("usage: lirexctl record FILE.mcap [--seconds S] [--frames N] [--derived]\n"
                           "                       [--compression zstd|lz4|none] [--preset 20|50 | --format INDEX] [LINK]\n"
                           "Records the stream until Ctrl-C (or S seconds, or N frames): every raw frame as the\n"
                           "bridge delivered it with its sequence number and capture time (/lirex/raw), and\n"
                           "the module's settings, calibration block and stream format (/lirex/settings), as\n"
                           "ROS 2 messages in CDR. --derived adds /lirex/points (sensor_msgs/msg/PointCloud2)\n"
                           "and /lirex/depth/image_raw, /lirex/range/image_raw, /lirex/intensity/image_raw\n"
                           "(sensor_msgs/msg/Image), as the data bus publishes them; /tf_static holds the\n"
                           "static transforms of the frames. A rosbag2 metadata record makes the file a\n"
                           "ROS 2 bag ('ros2 bag info/play'). Compression lz4 by default. A writer thread of\n"
                           "its own writes the file; when it falls behind, frames are dropped and counted,\n"
                           "never the stream held up. The status line shows frames, MB written and drops.\n"
                           "Play it back with 'lirexctl --playback FILE.mcap stream|capture|info|get'.\n") +
               kStreamOptions;
    if (name == "stream")
        return std::string("usage: lirexctl stream [--seconds N] [--reconnect] [--preset 20|50 | --format INDEX] [LINK] [--json]\n"
                           "       lirexctl stream --module SERIAL --module SERIAL... [--seconds N] [--preset 20|50]\n"
                           "Prints once a second: the measured frames per second, the frames the host\n"
                           "dropped and those missing from the bridge's sequence numbers, the latency from\n"
                           "capture to the host (mean and maximum), and range and intensity minimum, mean and\n"
                           "maximum. Runs until Ctrl-C (or for N seconds).\n"
                           "With several --module every module streams at once, and each second has a line a\n"
                           "module: its serial number, frames per second, dropped and missing frames.\n"
                           "--reconnect: when the video bridge (or the control link) is unplugged, says so,\n"
                           "waits for it to come back, starts the stream again and goes on.\n") +
               kStreamOptions;
    // Reached only by commands whose row has a text, since those with a null one have returned
    // above.
    return c.help;
}

// Prints the general help to standard output, with the commands taken from the table, so that a
// row added there is listed here without further work. The link and option texts are written out
// by hand and have to be kept in step with kGlobalOptions.
void print_main_help()
{
    print("usage: lirexctl [LINK] [--json] [--verbose] COMMAND [ARGS]\n\n"
          "Commands:\n");
    // The temporary table lives until the loop ends. Names are padded to 12 columns, one more than
    // the longest, calibration, so the summaries line up.
    for (const auto& c : subcommands())
        print("  %-12s %s\n", c.name, c.summary);
    // This text is itself the format string, so a percent sign added to it would have to be
    // doubled.
    print("\nLINK (default --usb):\n"
          "  --usb               the module's USB link (bulk, or HID when bulk does not open)\n"
          "  --serial-number S   with several modules on USB: the one with serial number S\n"
          "                      ('lirexctl list' shows them); also the one the library reads\n"
          "                      its calibration from\n"
          "  --port PATH         a serial port, e.g. /dev/ttyUSB0, or the pty of 'lirexctl sim'\n"
          "  --bt ADDRESS        Bluetooth RFCOMM, e.g. 00:11:22:33:44:55\n"
          "  --module SERIAL, -m SERIAL\n"
          "                      the module with this USB serial number, for every command\n"
          "                      ('lirexctl list' shows them); stream and publish take several\n"
          "                      (publish: --module SERIAL=/PREFIX puts it under PREFIX)\n"
          "  --virtual [N]       the virtual module (no hardware), or N of them with serial\n"
          "                      numbers LXV-0001 up (at most 8); the scene moves, with noise\n"
          "                      and pixels without a return, the same in every run\n"
          "  --still-scene       with --virtual: the still scene, the same frame every time\n"
          "  --serial            with --virtual: its serial face on a pseudo-terminal\n"
          "  --playback FILE     a recording ('lirexctl record'): the virtual module holds its\n"
          "                      settings and its frames stream at the recorded rate\n"
          "  --fast, --loop      with --playback: frames as fast as they are taken; start\n"
          "                      again after the last\n\n"
          "Other options:\n"
          "  --drain MS          how long the drain of stale replies before each command waits,\n"
          "                      0..1000 ms (default 0 with --virtual, else 1000); after a command\n"
          "                      that lost its reply the next one waits the full second anyway\n"
          "  --selector N        selector sent with the command (default 0): 0..2 for get and\n"
          "                      set spi, 0..1 for every other set\n"
          "  --json              machine-readable output\n"
          "  --verbose           show the library's own output (command payloads, traces) on stderr\n"
          "  --help              this text; 'lirexctl COMMAND --help' for a command\n"
          "  --version           library version\n\n"
          "Exit codes:\n"
          "  0  success\n"
          "  1  the library or the module failed\n"
          "  2  usage error (unknown name, value out of range)\n"
          "  3  no device: the link or the video bridge did not open\n"
          "  4  a file could not be read or written\n"
          "  130  interrupted (capture)\n\n"
          "Example: lirexctl --virtual capture --output out\n");
}

// Returns null for an unknown name and leaves the error to the caller. The result points into all,
// which must outlive it.
const Subcommand* find_subcommand(const std::vector<Subcommand>& all, const std::string& name)
{
    for (const auto& c : all)
        if (name == c.name)
            return &c;
    return nullptr;
}

// The subcommand is the first token that is neither an option nor the value
// of a global option.
int find_subcommand_index(const std::vector<std::string>& tokens)
{
    // Worked through: in "--port /dev/ttyUSB0 info" the option matches at 0, its value is skipped
    // and 2 is returned. "--virtual 2 list" gives 2 as well, because 2 is a count, while
    // "--virtual list" gives 1.
    for (size_t i = 0; i < tokens.size(); ++i) {
        // A reference to the token itself, so it still names the option after i has moved on to
        // the value.
        const std::string& t = tokens[i];
        // Nothing after a bare "--" counts as a command, so run goes on as if none had been given.
        if (t == "--")
            return -1;
        // An empty token is not an option; it is returned as the command name, which run then
        // refuses as unknown.
        if (!t.empty() && t[0] == '-') {
            // Only global options are known at this point. A command's own option placed before
            // its name does not have its value skipped: "--frames 3 capture" yields the token 3,
            // and run reports it as an unknown command. When an option that takes a value is the
            // last token, i passes the end and the result is -1.
            for (const auto& spec : kGlobalOptions)
                if (spec.name == t &&
                    (spec.takes_value || (spec.takes_optional_count && i + 1 < tokens.size() && is_count(tokens[i + 1]))))
                    ++i;
            continue;
        }
        // Signed, so that -1 can stand for no command.
        return static_cast<int>(i);
    }
    return -1;
}

// Carries one command line from its tokens to an exit code. The command name is found first,
// because it decides which options are known; then the line is parsed, help is answered, the link
// and the common options are read, and the command runs. Errors leave as exceptions, which main
// turns into a message and an exit code.
int run(const std::vector<std::string>& tokens)
{
    // Has to live until the command returns, since command points into it.
    const auto all = subcommands();
    const int index = find_subcommand_index(tokens);
    // Looked up in the raw tokens, before any parsing, because the log has to be routed ahead of
    // the first other library call. The word counts wherever it stands on the line.
    const bool verbose = std::find(tokens.begin(), tokens.end(), "--verbose") != tokens.end();
    route_library_log(verbose);

    // No command was given: what is left is --version or the general help.
    if (index < 0) {
        const CommandLine line(tokens, kGlobalOptions);
        // Looked at before the help, so --version wins when both are given.
        if (line.has("--version")) {
            Lirex_LibraryInfo info{};
            Lirex_GetLibraryInfo(&info);
            // Large enough for any version: three 32-bit numbers of ten digits, two dots and the
            // zero take 33 bytes.
            char version[40];
            std::snprintf(version, sizeof version, "%u.%u.%u", info.major, info.minor, info.patch);
            // The JSON form has the parts as numbers beside the joined text, so a reader can
            // compare versions without splitting the string.
            if (line.has("--json")) {
                Json json;
                json.begin_object().key("library").value(version).key("major").value(info.major);
                json.key("minor").value(info.minor).key("patch").value(info.patch).end_object();
                print("%s\n", json.str().c_str());
            } else {
                print("lirexctl, library %s\n", version);
            }
            return kExitOk;
        }
        print_main_help();
        // The same text is printed either way, and the exit code tells the cases apart: help that
        // was asked for is a success, a line without a command is a usage error.
        return line.has("--help") || line.has("-h") ? kExitOk : kExitUsage;
    }

    std::string name = tokens[static_cast<size_t>(index)];
    // The line without the command name, in its old order: "--port P info --json" has index 2 and
    // leaves "--port P --json". This is what lets global options stand on both sides of the name.
    std::vector<std::string> rest(tokens.begin(), tokens.begin() + index);
    rest.insert(rest.end(), tokens.begin() + index + 1, tokens.end());

    // help is not a row of the table, so it has to be handled before the lookup below. "lirexctl
    // help capture" prints the same text as "lirexctl capture --help".
    if (name == "help") {
        const CommandLine line(rest, kGlobalOptions);
        // Help was asked for by name here, so the general text counts as a success, unlike a line
        // with no command at all.
        if (line.positionals().empty()) {
            print_main_help();
            return kExitOk;
        }
        // Only the first word after help is used. It replaces name, so that the error below shows
        // the command asked about and not help.
        name = line.positionals()[0];
        const Subcommand* c = find_subcommand(all, name);
        if (c == nullptr)
            throw usage_error("unknown command '" + name + "' (see 'lirexctl --help')");
        // The text is passed as an argument and not as the format, so a percent sign in it prints
        // as it stands.
        print("%s", help_of(*c).c_str());
        return kExitOk;
    }

    // Looked up before the rest is parsed, because the row holds the options that the parser has
    // to know.
    const Subcommand* command = find_subcommand(all, name);
    if (command == nullptr)
        throw usage_error("unknown command '" + name + "' (see 'lirexctl --help')");
    // A copy, because the command's own options are appended and the global list is const.
    std::vector<OptionSpec> specs = kGlobalOptions;
    specs.insert(specs.end(), command->options.begin(), command->options.end());

    Invocation inv;
    inv.line = CommandLine(rest, specs);
    // Answered before link_from and the selector are looked at, so the help of a command appears
    // even when the values given with those options would be refused.
    if (inv.line.has("--help") || inv.line.has("-h")) {
        print("%s", help_of(*command).c_str());
        return kExitOk;
    }
    inv.link = link_from(inv.line);
    // Checked here for all commands at once, so that the functions of the other commands can count
    // on at most one entry in link.modules. For example, "lirexctl -m A -m B info" ends here with
    // a usage error.
    if (inv.link.modules.size() > 1 && name != "stream" && name != "publish" && name != "view")
        throw usage_error("several --module go with stream, publish and view; " + name + " takes one");
    inv.json = inv.line.has("--json");
    // 0..2 is the widest range that any command has. The narrower 0..1, which the help gives for
    // every set but spi, is not applied here, since this step does not look at the setting's name.
    // Without the option the selector keeps the default of Invocation.
    if (auto s = inv.line.value("--selector"))
        inv.selector = static_cast<uint32_t>(parse_unsigned(*s, "--selector", 0, 2));
    // The number returned becomes the exit code of the process; main does not change it.
    return command->run(inv);
}

}  // namespace
}  // namespace lirexctl

namespace lirexctl {
namespace {

// One line on standard error; with --json anywhere on the command line it
// is a JSON object, so that a reader of JSON never has to parse prose.
int report_error(bool json, const std::string& message, int code)
{
    // Results still held in the buffer go out first, so that they come before the error when both
    // streams end in the same place.
    std::fflush(stdout);
    if (json) {
        Json text;
        // The exit code is repeated in the object, so a reader of the JSON can tell the kinds of
        // failure apart without the process status.
        text.begin_object().key("error").value(message).key("exit_code").value(int32_t{code}).end_object();
        // Standard error in this form too, so that standard output holds nothing but results.
        std::fprintf(stderr, "%s\n", text.str().c_str());
    } else {
        std::fprintf(stderr, "lirexctl: %s\n", message.c_str());
    }
    // Handed back so that main can report and return in one statement.
    return code;
}

}  // namespace
}  // namespace lirexctl

// The last stop for errors: each exception that leaves run becomes one message on standard error
// and an exit code. The handlers go from the particular to the general, and that order matters:
// FileError is a std::exception as well, so with the general handler first a file error would lose
// its own code.
int main(int argc, char** argv)
{
    using namespace lirexctl;
    // Without the program's own name, so index 0 is the first thing the user typed.
    const std::vector<std::string> tokens(argv + 1, argv + argc);
    // Found without parsing, so that an error in the parsing itself is already reported as JSON.
    const bool json = std::find(tokens.begin(), tokens.end(), "--json") != tokens.end();
    try {
        return run(tokens);
    } catch (const ToolError& e) {
        // A ToolError brings its exit code along, as with the empty frame layout, which carries
        // kExitModuleError.
        return report_error(json, e.what(), e.code());
    } catch (const FileError& e) {
        // A FileError holds only a message, so its exit code is chosen here.
        return report_error(json, e.what(), kExitFileError);
    } catch (const std::exception& e) {
        // Whatever has no handler of its own is marked as internal. A FileFormatError that comes
        // this far ends here too, because it derives from std::runtime_error and not from
        // FileError.
        return report_error(json, std::string("internal error: ") + e.what(), kExitModuleError);
    }
}
