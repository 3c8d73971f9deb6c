// lirexctl view: the module live in a browser and in Foxglove-compatible
// apps, through one HTTP and WebSocket server (view/).
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "bus/ros2_names.h"
#include "commands.h"
#include "interrupt.h"
#include "lirex/lirex.h"
#include "output.h"
#include "session.h"
#include "tool_error.h"
#include "video_stream.h"
#include "view/access_rules.h"
#include "view/frame_channels.h"
#include "view/view_server.h"
#include "viewed_module.h"

namespace lirexctl {
namespace {

using nlohmann::json;
namespace view = lirex::view;

constexpr const char* kTopicPrefix = "/lirex";

// The page's folder: beside the installed tool, or the source tree's for a
// tool run from its build folder.
std::string web_root()
{
    // The error-code overloads keep a missing link or folder from throwing; either one leads to
    // the source tree's folder.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // Goes up from the program's own folder: /usr/bin/lirexctl gives /usr/share/lirex/view.
        const auto installed = exe.parent_path().parent_path() / "share/lirex/view";
        if (std::filesystem::exists(installed / "index.html", ec))
            return installed.string();
    }
    return LIREX_VIEW_WEB_SOURCE;
}

}  // namespace

// Checks the arguments first, then opens the session, starts the server and only then creates the
// modules that feed it. The main thread afterwards just polls for an interrupt, the time limit or
// an ended stream, and takes things down in the opposite order.
int run_view(const Invocation& inv)
{
    if (!inv.line.positionals().empty())
        throw usage_error("view takes no arguments (see 'lirexctl view --help')");
    view::ServerOptions options;
    if (auto s = inv.line.value("--listen")) {
        const auto address = view::parse_listen_address(*s);
        if (!address)
            throw usage_error("--listen needs a numeric address and a port, e.g. 127.0.0.1:8765 or [::1]:8765 (got '" +
                              *s + "')");
        options.listen = *address;
    }
    for (const auto& origin : inv.line.values("--allow-origin")) {
        // `rfind` with position 0 matches only at the start of the text, so this is a prefix test.
        if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0)
            throw usage_error("--allow-origin takes an origin such as http://host:port (got '" + origin + "')");
        options.allowed_origins.push_back(origin);
    }
    // 0 means no limit, which `time_left` relies on; the parser refuses a given 0.
    double limit = 0;
    if (auto s = inv.line.value("--seconds"))
        limit = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    const std::string output = inv.line.value("--output").value_or(".");
    {
        std::error_code ec;
        // Tested at the start, so that a mistyped folder is reported now and not at the first save
        // from the page. A path that does not exist counts as not a folder too.
        if (!std::filesystem::is_directory(output, ec))
            throw ToolError(kExitFileError, "--output " + output + ": not a folder");
    }
    const StreamChoice choice = stream_choice_from(inv.line);
    catch_interrupts();

    options.web_root = web_root();
    options.three_root = LIREX_THREE_DIR;
    options.token = view::make_token();
    if (!std::filesystem::exists(options.three_root + "/three.min.js"))
        std::fprintf(stderr, "lirexctl: %s/three.min.js is missing (Debian package libjs-three): the page has no 3D view\n",
                     options.three_root.c_str());

    // Several modules side by side by their serial numbers (--module), each
    // with its own link and stream; without, the one the link options pick.
    const std::vector<ModulePick>& picks = inv.link.modules;
    // One entry per module to show. The library and link pointers stay null until the session
    // exists, because prefixes are checked before anything is opened.
    std::vector<ModulePlace> places;
    for (const ModulePick& pick : picks) {
        const std::string prefix =
            !pick.prefix.empty() ? pick.prefix : std::string(kTopicPrefix) + "/" + lirex::bus::ros_name_token(pick.serial);
        if (auto why = lirex::bus::invalid_ros_name(prefix))
            throw usage_error("the prefix \"" + prefix + "\" of module " + pick.serial + " " + *why);
        // The prefix heads the module's channels and is also the name by which requests pick a
        // module, so two modules may not share one.
        for (const ModulePlace& other : places)
            if (other.prefix == prefix)
                throw usage_error("modules " + other.serial + " and " + pick.serial + " have the same prefix " + prefix);
        places.push_back({nullptr, nullptr, pick.serial, prefix});
    }
    if (!places.empty() && (choice.kind == StreamChoice::Kind::Format || !inv.link.playback.empty()))
        throw usage_error("--module streams in a preset: choose --preset 20 or 50, not --format or --playback");
    LinkChoice link = inv.link;
    if (!places.empty())
        link.usb_serial.clear();  // each module is opened by its serial number
    // Without picked modules the session opens the control link itself and the single place below
    // borrows it; with them it opens none.
    Session session(link, places.empty() ? Session::Control::Open : Session::Control::None);
    if (places.empty())
        places.push_back({nullptr, session.link(), "", kTopicPrefix});
    for (ModulePlace& p : places)
        p.library = session.library();
    std::vector<view::Channel> channels;
    std::vector<view::ModuleChannels> ids(places.size());
    for (size_t i = 0; i < places.size(); ++i) {
        // First ids are spaced by three: module 0 starts at 1, module 1 at 4, module 2 at 7. The
        // ranges stay apart only while a module has at most three channels.
        auto c = view::channels_of(places[i].prefix, static_cast<uint32_t>(1 + 3 * i), ids[i]);
        channels.insert(channels.end(), c.begin(), c.end());
    }

    // The modules exist once the server runs; until then requests are
    // answered "starting".
    std::vector<std::unique_ptr<ViewedModule>> modules;
    // Guards `modules` and `running`, which are filled in after the server has begun to answer
    // requests.
    std::mutex modules_mutex;
    view::ViewServer* running = nullptr;
    // Answers the page's requests. It captures locals of this function by reference, so they must
    // outlive the server's use of it.
    auto api = [&](const view::ApiRequest& r) -> view::ApiAnswer {
        std::vector<ViewedModule*> ms;
        view::ViewServer* server_running = nullptr;
        {
            // Only the pointers are copied under the lock, so a slow save or change does not hold
            // up the main loop. They stay in use after the unlock, which is why the modules are
            // cleared only after the server has been stopped.
            std::lock_guard lock(modules_mutex);
            for (const auto& m : modules)
                ms.push_back(m.get());
            server_running = running;
        }
        // Also protects the use of `server_running` below: it is set under the same lock as the
        // list, so a list with modules implies a pointer that is not null.
        if (ms.empty())
            return {503, R"({"ok":false,"error":"starting"})"};
        if (r.method == "GET" && r.path == "state") {
            const view::ServerStats s = server_running->stats();
            json list = json::array();
            for (const auto* m : ms)
                list.push_back(m->state());
            return {200, json{{"modules", list},
                              {"server", {{"clients", s.clients}, {"sent", s.sent}, {"dropped", s.dropped}}}}
                             .dump()};
        }
        if (r.method == "POST" && (r.path == "settings" || r.path == "save")) {
            // With exceptions turned off, a malformed body comes back as a discarded value and
            // gets a 400 instead of a throw.
            const json body = json::parse(r.body, nullptr, false);
            if (body.is_discarded() || !body.is_object())
                return {400, R"({"ok":false,"error":"the body must be a JSON object"})"};
            // "module" names a module by its prefix; without it, the first.
            ViewedModule* m = ms.front();
            if (body.contains("module")) {
                m = nullptr;
                for (auto* candidate : ms)
                    if (body["module"].is_string() && candidate->prefix() == body["module"].get<std::string>())
                        m = candidate;
                // A "module" that is not a string matches no candidate and ends here as well,
                // rather than falling back to the first module.
                if (m == nullptr)
                    return {404, R"({"ok":false,"error":"no such module"})"};
            }
            return r.path == "save" ? m->save(output) : m->change(body);
        }
        return {404, R"({"ok":false,"error":"no such request"})"};
    };
    view::ViewServer server(options, channels, api);
    try {
        server.start();
    } catch (const std::exception& e) {
        throw ToolError(kExitModuleError, e.what());
    }
    {
        // Built aside without the lock, so requests are still answered while streams open; the
        // finished list then appears in one step. If one module fails to open, the exception
        // leaves `modules` empty.
        std::vector<std::unique_ptr<ViewedModule>> started;
        for (size_t i = 0; i < places.size(); ++i)
            started.push_back(std::make_unique<ViewedModule>(places[i], choice, server, ids[i]));
        std::lock_guard lock(modules_mutex);
        modules = std::move(started);
        running = &server;
    }
    const std::string page = server.page_address();
    const std::string socket = "ws://" + view::origin_of(options.listen.host, server.port()).substr(7);
    if (!view::is_loopback(options.listen.host))
        std::fprintf(stderr,
                     "lirexctl: warning: listening on %s, which other machines can reach: anyone who can reach it "
                     "sees the module's data; changes need the token in the page's address\n",
                     options.listen.host.c_str());
    if (inv.json) {
        print("%s\n", json{{"page", page}, {"websocket", socket}, {"port", server.port()}}.dump().c_str());
    } else {
        print("open %s\n", page.c_str());
        print("Foxglove WebSocket: %s (Ctrl-C ends)\n", socket.c_str());
    }
    // Output into a pipe is held back in a buffer; without the flush, a program waiting for the
    // address would see nothing while the server runs.
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    auto time_left = [&] {
        return limit == 0 || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < limit;
    };
    std::string ended;
    while (ended.empty() && !interrupted() && time_left()) {
        sleep_unless_interrupted(0.1);
        std::lock_guard lock(modules_mutex);
        // Looks at every module without stopping at the first; if several have ended in the same
        // pass, the last one is reported.
        for (const auto& m : modules)
            if (m->stream_ended())
                ended = m->prefix() + ": " + m->stream_error();
    }
    server.stop();
    // The modules were given a reference to `server`, so they go while it still exists, and after
    // it has stopped answering requests that use them.
    modules.clear();
    if (!ended.empty())
        throw ToolError(kExitModuleError, "the stream ended: " + ended);
    return kExitOk;
}

}  // namespace lirexctl
