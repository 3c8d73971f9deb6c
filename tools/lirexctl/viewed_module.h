#pragma once

// One module on the live view's page: its stream, its channels and what
// changes it.

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "bus/frame_pump.h"
#include "bus/lirex_frame_source.h"
#include "lirex/lirex.h"
#include "module_stream.h"
#include "video_stream.h"
#include "view/frame_channels.h"
#include "view/view_server.h"

namespace lirexctl {

// Which module a ViewedModule streams from: one opened by its serial
// number, or (serial empty) the default module over the session's control
// link.
struct ModulePlace {
    void* library = nullptr;
    void* default_link = nullptr;
    std::string serial;
    std::string prefix;  // its topics' prefix, e.g. "/lirex"
};

// Changes come from the server's request thread one at a time; the pump's
// threads only read frames.
class ViewedModule {
public:
    ViewedModule(ModulePlace place, StreamChoice choice, lirex::view::ViewServer& server,
                 lirex::view::ModuleChannels ids);
    ~ViewedModule();
    ViewedModule(const ViewedModule&) = delete;
    ViewedModule& operator=(const ViewedModule&) = delete;

    const std::string& prefix() const { return place_.prefix; }
    bool stream_ended() const;
    std::string stream_error() const;
    // Its channels, frames, drops and settings for the page.
    nlohmann::json state() const;

    // {"setting": "pulsing"|"data-format"|"preset", "value": ...}
    lirex::view::ApiAnswer change(const nlohmann::json& request);
    // The newest frame as the capture command writes it: PCD, 16-bit depth
    // (millimetres) and intensity PNGs, and their colour-mapped previews.
    lirex::view::ApiAnswer save(const std::string& folder) const;

private:
    void start_stream();
    void stop_stream();
    void read_settings();
    // The link its settings go over.
    void* link() const;

    const ModulePlace place_;
    StreamChoice choice_;
    const lirex::view::ModuleChannels ids_;
    lirex::view::FrameChannels sink_;
    // The default module's stream, or the opened module with its stream
    // (opened again for another preset).
    std::unique_ptr<StreamRun> stream_;
    std::unique_ptr<ModuleStream> module_;
    Lirex_PulsingInfo layout_{};
    std::unique_ptr<lirex::bus::LirexFrameSource> source_;
    std::unique_ptr<lirex::bus::FramePump> pump_;
    mutable std::mutex mutex_;
    nlohmann::json settings_;
};

}  // namespace lirexctl
