// lirexctl view: the module live in a browser and in Foxglove-compatible
// apps, through one HTTP and WebSocket server (view/).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "bus/frame_messages.h"
#include "bus/frame_pump.h"
#include "bus/lirex_frame_source.h"
#include "commands.h"
#include "files/atomic_file.h"
#include "files/file_error.h"
#include "files/png_files.h"
#include "files/point_cloud_files.h"
#include "interrupt.h"
#include "lirex/lirex.h"
#include "output.h"
#include "record/messages.h"
#include "settings.h"
#include "tool_error.h"
#include "video_stream.h"
#include "view/access_rules.h"
#include "view/frame_channels.h"
#include "view/view_server.h"

namespace lirexctl {
namespace {

using nlohmann::json;
namespace view = lirex::view;
namespace bus = lirex::bus;

constexpr const char* kTopicPrefix = "/lirex";

// The page's folder: beside the installed tool, or the source tree's for a
// tool run from its build folder.
std::string web_root()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto installed = exe.parent_path().parent_path() / "share/lirex/view";
        if (std::filesystem::exists(installed / "index.html", ec))
            return installed.string();
    }
    return LIREX_VIEW_WEB_SOURCE;
}

json pulsing_json(const Lirex_TofPulsingConfig& c)
{
    return {{"mode", c.mode}, {"pulses", c.pulsesPerLine}, {"interleave", c.interleave}, {"param", c.pulsingParam}};
}

// One module on the page: its stream, its channels and what changes it.
// Changes come from the server's request thread one at a time; the pump's
// threads only read frames.
class ViewedModule {
public:
    ViewedModule(void* link, StreamChoice choice, view::ViewServer& server, view::ModuleChannels ids,
                 std::string prefix)
        : link_(link), choice_(choice), ids_(ids), prefix_(std::move(prefix)), sink_(server, ids, lirex::record::kDefaultFrameId)
    {
        start_stream();
        read_settings();
    }
    ~ViewedModule() { stop_stream(); }

    const std::string& prefix() const { return prefix_; }
    bool stream_ended() const
    {
        std::lock_guard lock(mutex_);
        return pump_->wait_finished(std::chrono::milliseconds(0));
    }
    std::string stream_error() const
    {
        std::lock_guard lock(mutex_);
        return pump_->error();
    }

    json state() const
    {
        std::lock_guard lock(mutex_);
        const bus::PumpStats s = pump_->stats();
        return {{"prefix", prefix_},
                {"channels", {{"points", ids_.points}, {"depth", ids_.depth}, {"intensity", ids_.intensity}}},
                {"frames", sink_.frames()},
                {"dropped_before_host", s.queue_dropped},
                {"dropped_in_host", s.dropped},
                {"settings", settings_}};
    }

    // {"setting": "pulsing"|"data-format"|"preset", "value": ...}
    view::ApiAnswer change(const json& request)
    {
        std::lock_guard lock(mutex_);
        const std::string name = request.value("setting", "");
        if (!request.contains("value"))
            return refused(400, "no value given");
        const json& value = request["value"];
        std::string answer;
        try {
            if (name == "preset") {
                if (!value.is_number_unsigned())
                    return refused(400, "preset must be 20 or 50");
                const auto preset = value.get<uint64_t>();
                if (preset != 20 && preset != 50)
                    return refused(400, "preset must be 20 or 50");
                stop_stream();
                choice_ = {StreamChoice::Kind::Preset, static_cast<uint32_t>(preset)};
                start_stream();
                answer = "preset " + std::to_string(preset) + ": " + std::to_string(stream_->layout().pulsesEffective) +
                         " x " + std::to_string(stream_->layout().linesEffective) + " pixels";
            } else if (name == "pulsing" || name == "data-format") {
                std::vector<std::string> args;
                if (name == "pulsing") {
                    if (!value.is_object())
                        return refused(400, "pulsing takes mode, pulses, interleave and param");
                    for (const auto& [k, v] : value.items()) {
                        if (!v.is_number_integer())
                            return refused(400, "pulsing " + k + " must be a number");
                        args.push_back(k + "=" + std::to_string(v.get<int64_t>()));
                    }
                } else {
                    if (!value.is_number_integer())
                        return refused(400, "data-format must be a number");
                    args.push_back(std::to_string(value.get<int64_t>()));
                }
                const Change c = prepare_write(name, args, 0)(link_);
                answer = c.after.name + " set to " + c.after.text + ", was " + c.before.text;
            } else {
                return refused(400, "no setting \"" + name + "\" (pulsing, data-format, preset)");
            }
        } catch (const ToolError& e) {
            // Whatever the module or the library refused, the page shows;
            // what the module holds now is read back either way.
            read_settings();
            return refused(e.code() == kExitUsage ? 400 : 422, e.what());
        }
        read_settings();
        return {200, json{{"ok", true}, {"answer", answer}, {"settings", settings_}}.dump()};
    }

    // The newest frame as the capture command writes it: PCD, 16-bit depth
    // (millimetres) and intensity PNGs, and their colour-mapped previews.
    view::ApiAnswer save(const std::string& folder) const
    {
        const auto frame = sink_.newest();
        if (!frame)
            return refused(409, "no frame yet");
        const std::string base = folder + "/frame-" + std::to_string(frame->sequence);
        const uint32_t w = frame->pulses;
        const uint32_t h = frame->lines;
        std::vector<std::string> files;
        try {
            {
                AtomicFile f(base + ".pcd");
                f.write(metric_pcd_header(w, h));
                f.write(frame->xyzi.data(), frame->pixels() * kMetricPointBytes);
                f.commit();
                files.push_back(base + ".pcd");
            }
            std::vector<uint16_t> depth;
            bus::depth_image_of(*frame, lirex::record::kDefaultFrameId, depth);
            auto write_png = [&](const std::string& path, const std::vector<uint8_t>& png) {
                write_file_atomically(path, png.data(), png.size());
                files.push_back(path);
            };
            write_png(base + "-depth.png", encode_png_gray16(w, h, depth.data()));
            write_png(base + "-intensity.png", encode_png_gray16(w, h, frame->intensity.data()));
            write_png(base + "-depth-preview.png",
                      encode_png_rgb8(w, h, colour_map_preview(depth.data(), depth.size()).data()));
            write_png(base + "-intensity-preview.png",
                      encode_png_rgb8(w, h, colour_map_preview(frame->intensity.data(), frame->intensity.size()).data()));
        } catch (const FileError& e) {
            return refused(500, e.what());
        }
        return {200, json{{"ok", true}, {"sequence", frame->sequence},
                     {"log_time", std::to_string(frame->realtime_ns)}, {"files", files}}.dump()};
    }

private:
    static view::ApiAnswer refused(int status, const std::string& why)
    {
        return {status, json{{"ok", false}, {"error", why}}.dump()};
    }

    void start_stream()
    {
        stream_ = std::make_unique<StreamRun>(choice_);
        source_ = std::make_unique<bus::LirexFrameSource>(link_);
        pump_ = std::make_unique<bus::FramePump>(*source_, sink_, bus::PumpOptions{});
        pump_->start();
    }

    void stop_stream()
    {
        if (pump_)
            pump_->stop();
        stream_.reset();
    }

    void read_settings()
    {
        json s;
        Lirex_TofPulsingConfig c{};
        if (Lirex_GetTofPulsingConfig(link_, &c, 0) == LIREX_RC_SUCCESS)
            s["pulsing"] = pulsing_json(c);
        uint32_t format = 0;
        if (Lirex_GetTofDataFormat(link_, &format, 0) == LIREX_RC_SUCCESS)
            s["data-format"] = format;
        if (choice_.kind == StreamChoice::Kind::Preset)
            s["preset"] = choice_.value;
        const auto& layout = stream_->layout();
        s["layout"] = {{"pulses", layout.pulsesEffective}, {"lines", layout.linesEffective}};
        settings_ = std::move(s);
    }

    void* link_;
    StreamChoice choice_;
    const view::ModuleChannels ids_;
    const std::string prefix_;
    view::FrameChannels sink_;
    std::unique_ptr<StreamRun> stream_;
    std::unique_ptr<bus::LirexFrameSource> source_;
    std::unique_ptr<bus::FramePump> pump_;
    mutable std::mutex mutex_;
    json settings_;
};

}  // namespace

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
        if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0)
            throw usage_error("--allow-origin takes an origin such as http://host:port (got '" + origin + "')");
        options.allowed_origins.push_back(origin);
    }
    double limit = 0;
    if (auto s = inv.line.value("--seconds"))
        limit = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    const std::string output = inv.line.value("--output").value_or(".");
    {
        std::error_code ec;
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

    Session session(inv.link, Session::Control::Open);
    // The modules shown, each with its channels under its own prefix.
    struct Placement {
        void* link;
        std::string prefix;
        view::ModuleChannels ids;
    };
    std::vector<Placement> placements = {{session.link(), kTopicPrefix, {}}};
    std::vector<view::Channel> channels;
    for (size_t i = 0; i < placements.size(); ++i) {
        auto c = view::channels_of(placements[i].prefix, static_cast<uint32_t>(1 + 3 * i), placements[i].ids);
        channels.insert(channels.end(), c.begin(), c.end());
    }

    // The modules exist once the server runs; until then requests are
    // answered "starting".
    std::vector<std::unique_ptr<ViewedModule>> modules;
    std::mutex modules_mutex;
    view::ViewServer* running = nullptr;
    auto api = [&](const view::ApiRequest& r) -> view::ApiAnswer {
        std::vector<ViewedModule*> ms;
        view::ViewServer* server_running = nullptr;
        {
            std::lock_guard lock(modules_mutex);
            for (const auto& m : modules)
                ms.push_back(m.get());
            server_running = running;
        }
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
        std::vector<std::unique_ptr<ViewedModule>> started;
        for (const auto& p : placements)
            started.push_back(std::make_unique<ViewedModule>(p.link, choice, server, p.ids, p.prefix));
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
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    auto time_left = [&] {
        return limit == 0 || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < limit;
    };
    std::string ended;
    while (ended.empty() && !interrupted() && time_left()) {
        sleep_unless_interrupted(0.1);
        std::lock_guard lock(modules_mutex);
        for (const auto& m : modules)
            if (m->stream_ended())
                ended = m->prefix() + ": " + m->stream_error();
    }
    server.stop();
    modules.clear();
    if (!ended.empty())
        throw ToolError(kExitModuleError, "the stream ended: " + ended);
    return kExitOk;
}

}  // namespace lirexctl
