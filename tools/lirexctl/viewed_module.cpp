/*
 * Runs one module's stream for the view server and answers requests about it with a status and
 * JSON. Frames go from a LirexFrameSource through a FramePump into sink_, from which save() takes
 * the newest. An empty serial selects the default link and a StreamRun; otherwise a ModuleStream
 * provides both stream and connection. The mutex guards the pump, layout and settings that
 * change() may replace. start_stream, stop_stream and read_settings do not lock, so callers
 * outside the constructor and destructor must hold it.
 */
#include "viewed_module.h"

#include "bus/frame_messages.h"
#include "files/atomic_file.h"
#include "files/file_error.h"
#include "files/png_files.h"
#include "files/point_cloud_files.h"
#include "record/messages.h"
#include "settings.h"
#include "tool_error.h"

namespace lirexctl {

using nlohmann::json;
namespace view = lirex::view;
namespace bus = lirex::bus;

namespace {

// The keys are those that change() asks for in a "pulsing" request.
json pulsing_json(const Lirex_TofPulsingConfig& c)
{
    return {{"mode", c.mode}, {"pulses", c.pulsesPerLine}, {"interleave", c.interleave}, {"param", c.pulsingParam}};
}

view::ApiAnswer refused(int status, const std::string& why)
{
    return {status, json{{"ok", false}, {"error", why}}.dump()};
}

}  // namespace

ViewedModule::ViewedModule(ModulePlace place, StreamChoice choice, view::ViewServer& server, view::ModuleChannels ids)
    : place_(std::move(place)), choice_(choice), ids_(ids), sink_(server, ids, lirex::record::kDefaultFrameId)
{
    // The stream has to come first: read_settings reports the layout it sets and, for a module
    // with a serial, uses the connection it opens.
    start_stream();
    read_settings();
}

ViewedModule::~ViewedModule() { stop_stream(); }

bool ViewedModule::stream_ended() const
{
    std::lock_guard lock(mutex_);
    // A wait of zero only asks whether the pump has finished. The lock keeps change() from
    // replacing the pump meanwhile.
    return pump_->wait_finished(std::chrono::milliseconds(0));
}

std::string ViewedModule::stream_error() const
{
    std::lock_guard lock(mutex_);
    return pump_->error();
}

json ViewedModule::state() const
{
    std::lock_guard lock(mutex_);
    // These counts belong to the current pump, which a preset change replaces, while the frame
    // count comes from sink_, which stays.
    const bus::PumpStats s = pump_->stats();
    return {{"prefix", place_.prefix},
            {"serial", place_.serial},
            {"channels", {{"points", ids_.points}, {"depth", ids_.depth}, {"intensity", ids_.intensity}}},
            {"frames", sink_.frames()},
            {"dropped_before_host", s.queue_dropped},
            {"dropped_in_host", s.dropped},
            {"settings", settings_}};
}

// Holds the lock throughout, so state() waits while a stream restarts. Values of the wrong type
// are refused with 400 before the stream or the module is touched.
view::ApiAnswer ViewedModule::change(const json& request)
{
    std::lock_guard lock(mutex_);
    const std::string name = request.value("setting", "");
    if (!request.contains("value"))
        return refused(400, "no value given");
    const json& value = request["value"];
    std::string answer;
    try {
        if (name == "preset") {
            // Refuses negative numbers and also 20.0, which JSON parsing stores as a
            // floating-point value.
            if (!value.is_number_unsigned())
                return refused(400, "preset must be 20 or 50");
            const auto preset = value.get<uint64_t>();
            if (preset != 20 && preset != 50)
                return refused(400, "preset must be 20 or 50");
            // The old stream must end before the new one is built. Assigning over stream_ alone
            // would construct the new StreamRun first and run the old one's destructor after it.
            // choice_ is set in between because start_stream reads it.
            stop_stream();
            choice_ = {StreamChoice::Kind::Preset, static_cast<uint32_t>(preset)};
            start_stream();
            answer = "preset " + std::to_string(preset) + ": " + std::to_string(layout_.pulsesEffective) + " x " +
                     std::to_string(layout_.linesEffective) + " pixels";
        } else if (name == "pulsing" || name == "data-format") {
            std::vector<std::string> args;
            if (name == "pulsing") {
                if (!value.is_object())
                    return refused(400, "pulsing takes mode, pulses, interleave and param");
                for (const auto& [k, v] : value.items()) {
                    if (!v.is_number_integer())
                        return refused(400, "pulsing " + k + " must be a number");
                    // {"mode": 1} becomes "mode=1", the argument form prepare_write takes. Names
                    // and ranges are left for it to check.
                    args.push_back(k + "=" + std::to_string(v.get<int64_t>()));
                }
            } else {
                if (!value.is_number_integer())
                    return refused(400, "data-format must be a number");
                args.push_back(std::to_string(value.get<int64_t>()));
            }
            // Two steps: prepare_write throws on bad arguments before anything is sent, and the
            // operation it returns then does the write on the link.
            const Change c = prepare_write(name, args, 0)(link());
            answer = c.after.name + " set to " + c.after.text + ", was " + c.before.text;
        } else {
            return refused(400, "no setting \"" + name + "\" (pulsing, data-format, preset)");
        }
    } catch (const ToolError& e) {
        // Whatever the module or the library refused, the page shows;
        // what the module holds now is read back either way.
        read_settings();
        // A usage error is the request's fault and gives 400; a refusal by the module or the
        // library gives 422.
        return refused(e.code() == kExitUsage ? 400 : 422, e.what());
    }
    read_settings();
    return {200, json{{"ok", true}, {"answer", answer}, {"settings", settings_}}.dump()};
}

// Takes no lock and writes all files from the one frame fetched at the start, so they belong
// together even if newer frames arrive. A FileError on the way gives 500 and leaves the files
// already written in place.
view::ApiAnswer ViewedModule::save(const std::string& folder) const
{
    const auto frame = sink_.newest();
    if (!frame)
        return refused(409, "no frame yet");
    // Frames of several modules share a folder: each name says whose.
    std::string base = folder + "/frame-";
    // Serial "LXV-0001" and sequence 42 give "frame-LXV-0001-42.pcd"; without a serial it is
    // "frame-42.pcd".
    if (!place_.serial.empty())
        base += place_.serial + "-";
    base += std::to_string(frame->sequence);
    const uint32_t w = frame->pulses;
    const uint32_t h = frame->lines;
    std::vector<std::string> files;
    try {
        {
            AtomicFile f(base + ".pcd");
            f.write(metric_pcd_header(w, h));
            f.write(frame->xyzi.data(), frame->pixels() * kMetricPointBytes);
            f.commit();
            // Listed only after the commit, so the answer names no file that failed to be written.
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
    // log_time goes out as a string because large nanosecond counts exceed 2^53, beyond which
    // readers that keep JSON numbers as doubles lose digits.
    return {200, json{{"ok", true}, {"sequence", frame->sequence},
                      {"log_time", std::to_string(frame->realtime_ns)}, {"files", files}}.dump()};
}

// Expects that no stream is running: source_ is replaced while the previous pump object still
// exists, so that pump must already be stopped.
void ViewedModule::start_stream()
{
    if (place_.serial.empty()) {
        stream_ = std::make_unique<StreamRun>(choice_);
        layout_ = stream_->layout();
    } else {
        // An opened module streams in a preset; 20 unless another is chosen.
        module_ = std::make_unique<ModuleStream>(place_.library, place_.serial,
                                                 choice_.kind == StreamChoice::Kind::Preset ? choice_.value : 20);
        layout_ = module_->layout();
    }
    source_ = std::make_unique<bus::LirexFrameSource>(place_.serial.empty() ? place_.default_link : module_->connection());
    pump_ = std::make_unique<bus::FramePump>(*source_, sink_, bus::PumpOptions{});
    pump_->start();
}

void ViewedModule::stop_stream()
{
    // The pump stops before the stream it draws from goes away. The object itself is kept, since
    // stream_ended(), stream_error() and state() use pump_ without a null check, even after a
    // restart that threw.
    if (pump_)
        pump_->stop();
    stream_.reset();
    module_.reset();
}

void* ViewedModule::link() const
{
    if (place_.serial.empty())
        return place_.default_link;
    // Null for a module with a serial after stop_stream, until start_stream has opened it again.
    return module_ ? module_->connection() : nullptr;
}

void ViewedModule::read_settings()
{
    // Built from nothing each time, so a setting that cannot be read is left out instead of
    // showing an old value.
    json s;
    Lirex_TofPulsingConfig c{};
    if (Lirex_GetTofPulsingConfig(link(), &c, 0) == LIREX_RC_SUCCESS)
        s["pulsing"] = pulsing_json(c);
    uint32_t format = 0;
    if (Lirex_GetTofDataFormat(link(), &format, 0) == LIREX_RC_SUCCESS)
        s["data-format"] = format;
    // On the default link a preset appears only if one was chosen. The 20 below repeats the
    // fallback in start_stream, and the two must stay equal.
    if (choice_.kind == StreamChoice::Kind::Preset)
        s["preset"] = choice_.value;
    else if (!place_.serial.empty())
        s["preset"] = 20;
    s["layout"] = {{"pulses", layout_.pulsesEffective}, {"lines", layout_.linesEffective}};
    settings_ = std::move(s);
}

}  // namespace lirexctl
