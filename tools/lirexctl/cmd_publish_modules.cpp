// lirexctl publish with several --module: each module's frames under its
// own prefix, with frame ids that follow the prefix, a pump each, a status
// line a module each second.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus/frame_pump.h"
#include "bus/lirex_frame_source.h"
#include "bus/ros2_names.h"
#include "bus/ros2_participant.h"
#include "bus/ros2_publisher.h"
#include "commands.h"
#include "interrupt.h"
#include "module_stream.h"
#include "output.h"
#include "publish_options.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {
namespace {

// One module on the bus: its stream, its publisher and the pump between.
struct PublishedModule {
    // Members are destroyed from last to first. The pump is given references to the source and the
    // publisher, and the source reads the stream's connection, so each must stay declared after
    // what it uses.
    lirex::bus::PublisherOptions options;
    std::unique_ptr<lirex::bus::Ros2Publisher> publisher;
    std::unique_ptr<ModuleStream> stream;
    std::unique_ptr<lirex::bus::LirexFrameSource> source;
    std::unique_ptr<lirex::bus::FramePump> pump;
};

// Reads the pump, the publisher and the stream, so all three must be set. The subscriber count is
// that of the points topic alone, and the text form adds the two drop counts together.
void print_module_status(const Invocation& inv, double elapsed, const PublishedModule& m)
{
    const lirex::bus::PumpStats s = m.pump->stats();
    const lirex::bus::MatchedSubscribers matched = m.publisher->matched();
    if (inv.json) {
        Json j;
        j.begin_object().key("module").value(m.stream->serial()).key("prefix").value(m.options.prefix);
        j.key("seconds").value(elapsed).key("published").value(s.published).key("dropped").value(s.dropped);
        j.key("queue_dropped").value(s.queue_dropped).key("failed").value(s.failed).key("subscribers").value(matched.points);
        j.end_object();
        print("%s\n", j.str().c_str());
        return;
    }
    print("%6.1f s  %-12s %s  published %llu  dropped %llu  failed %llu  subscribers %u\n", elapsed,
          m.stream->serial().c_str(), m.options.prefix.c_str(), static_cast<unsigned long long>(s.published),
          static_cast<unsigned long long>(s.dropped + s.queue_dropped), static_cast<unsigned long long>(s.failed),
          matched.points);
}

}  // namespace

int run_publish_modules(const Invocation& inv)
{
    // Repeated here because run_publish hands over before its own check.
    if (!inv.line.positionals().empty())
        throw usage_error("publish takes no arguments (see 'lirexctl publish --help')");
    // These are refused, not ignored, so nobody believes that one value was applied to all
    // modules.
    for (const char* option :
         {"--frame-id", "--parent-frame", "--pose", "--format", "--host-interleave", "--wait-subscribers"})
        if (inv.line.has(option))
            throw usage_error(std::string(option) + " goes with one module; with several each has its own "
                              "prefix (--module SERIAL=/PREFIX) and its frames follow it");
    const PublishOptions common = publish_options_from(inv.line);
    const std::optional<lirex::bus::RosDistro> distro = common.ros_distro;
    // Serves only the modules that were picked without a prefix of their own.
    const std::string base = inv.line.value("--prefix").value_or("/lirex");
    const std::optional<uint32_t> domain_option = common.domain;
    const lirex::bus::PumpOptions pump_options = common.pump;
    const double limit = common.seconds;
    const StreamChoice choice = stream_choice_from(inv.line);
    // Any choice that is not a preset falls back to 20, and the one value goes to every module.
    const uint32_t preset = choice.kind == StreamChoice::Kind::Preset ? choice.value : 20;

    // The library outlives every module's entry.
    std::optional<Session> session;
    // Sized once and never grown, and matched by index with inv.link.modules: entry i belongs to
    // pick i.
    std::vector<PublishedModule> modules(inv.link.modules.size());
    for (size_t i = 0; i < modules.size(); ++i) {
        const ModulePick& pick = inv.link.modules[i];
        auto& options = modules[i].options;
        // The base "/lirex" with the name token "A1" gives "/lirex/A1". A base of "/" is dropped
        // first, so the result is "/A1" and not "//A1".
        options.prefix = !pick.prefix.empty() ? pick.prefix
                                              : (base == "/" ? "" : base) + "/" + lirex::bus::ros_name_token(pick.serial);
        if (distro)
            options.ros_distro = *distro;
        if (inv.line.has("--reliable"))
            options.reliability = lirex::bus::Reliability::Reliable;
        if (auto why = lirex::bus::invalid_ros_name(options.prefix))
            throw usage_error("the prefix \"" + options.prefix + "\" of module " + pick.serial + " " + *why);
        // Comparing with the earlier entries covers each pair once. Two modules with one prefix
        // would publish on the same topics.
        for (size_t j = 0; j < i; ++j)
            if (modules[j].options.prefix == options.prefix)
                throw usage_error("modules " + inv.link.modules[j].serial + " and " + pick.serial +
                                  " have the same prefix " + options.prefix);
    }
    catch_interrupts();
    try {
        // Resolved once, so that all modules publish in the same domain.
        const uint32_t domain = lirex::bus::resolve_domain(domain_option, std::getenv("ROS_DOMAIN_ID"));
        // The publishers are opened before the library session, so a bus error ends the command
        // with no module opened.
        for (auto& m : modules) {
            m.options.domain = domain;
            m.publisher = lirex::bus::Ros2Publisher::open(m.options);
        }
    } catch (const lirex::bus::BusError& e) {
        throw ToolError(kExitModuleError, e.what());
    }

    // Works on a copy, as the invocation is const. With the serial cleared, the shared session
    // names no single module; each ModuleStream below gets its own serial.
    LinkChoice link = inv.link;
    link.usb_serial.clear();
    session.emplace(link, Session::Control::None);
    // A module's pump stops (its entry's members end in reverse order)
    // before its stream closes.
    for (size_t i = 0; i < modules.size(); ++i) {
        auto& m = modules[i];
        m.stream = std::make_unique<ModuleStream>(session->library(), inv.link.modules[i].serial, preset);
        m.source = std::make_unique<lirex::bus::LirexFrameSource>(m.stream->connection());
        if (!inv.json) {
            const lirex::bus::FrameIds frames = m.options.frames();
            print("module %s: publishing %u x %u points on %s/{points,depth/image_raw,range/image_raw,"
                  "intensity/image_raw}, frames %s -> %s -> %s\n",
                  m.stream->serial().c_str(), m.stream->layout().pulsesEffective, m.stream->layout().linesEffective,
                  m.options.prefix.c_str(), frames.body.c_str(), frames.optical.c_str(), frames.reference.c_str());
        }
    }
    // A second pass, so that pumps start only once each stream is open. If one module cannot be
    // opened, none has begun to publish.
    for (auto& m : modules) {
        m.pump = std::make_unique<lirex::bus::FramePump>(*m.source, *m.publisher, pump_options);
        m.pump->start();
    }

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
    auto next_status = start + std::chrono::seconds(1);
    bool all_finished = false;
    while (!all_finished && !interrupted() && (limit == 0 || elapsed() < limit)) {
        // Taken as true until a pump reports otherwise, so the loop goes on while at least one
        // module still runs; a stream that ends does not stop the others.
        all_finished = true;
        // The wait stands left of the && so that it runs for each module even after one was found
        // unfinished. The 100 ms are shared out: 2 modules wait up to 51 ms each, 3 up to 34 ms.
        // The added 1 keeps the wait above zero with more than 100 modules.
        for (auto& m : modules)
            all_finished = m.pump->wait_finished(std::chrono::milliseconds(100 / modules.size() + 1)) && all_finished;
        if (clock::now() >= next_status) {
            for (const auto& m : modules)
                print_module_status(inv, elapsed(), m);
            next_status += std::chrono::seconds(1);
        }
    }
    // Holds the first error only. It is thrown after the loops, so each module is stopped and gets
    // its last status line first.
    std::string failure;
    for (auto& m : modules) {
        // Stopped before the status line, which then shows the totals at the end of the run.
        m.pump->stop();
        print_module_status(inv, elapsed(), m);
        if (const std::string why = m.pump->error(); !why.empty() && failure.empty())
            failure = "the stream of module " + m.stream->serial() + " ended: " + why;
    }
    // Pumps go before the streams they read.
    for (auto& m : modules)
        m.pump.reset();
    if (!failure.empty())
        throw ToolError(kExitModuleError, failure);
    return kExitOk;
}

}  // namespace lirexctl
