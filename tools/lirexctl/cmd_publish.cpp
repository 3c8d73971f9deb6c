// lirexctl publish: the module's frames as ROS 2 topics (points, depth,
// range and intensity images, the static transforms of its frames) as a
// node ROS 2's tools list, with a status line once a second.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bus/frame_pump.h"
#include "bus/lirex_frame_source.h"
#include "bus/ros2_discovery_info.h"
#include "bus/ros2_frames.h"
#include "bus/ros2_names.h"
#include "bus/ros2_participant.h"
#include "bus/ros2_publisher.h"
#include "commands.h"
#include "publish_options.h"
#include "interrupt.h"
#include "output.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {
namespace {

// Adds user and system time over all threads of the process, so the difference of two calls
// includes work done off the calling thread. User 2 s 250000 us and system 1 s 500000 us give 3 +
// 0.75 = 3.75.
double process_cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// JSON keeps the two drop counts apart, while the text adds them and then names the queue's share:
// dropped 3 and queue_dropped 2 print as "dropped 5 (2 before the host)". rate_limited affects the
// text only; JSON has the skipped count in each line.
void print_status(const Invocation& inv, double elapsed, const lirex::bus::PumpStats& s,
                  const lirex::bus::MatchedSubscribers& m, bool rate_limited)
{
    if (inv.json) {
        Json j;
        j.begin_object().key("seconds").value(elapsed).key("published").value(s.published);
        j.key("dropped").value(s.dropped).key("queue_dropped").value(s.queue_dropped).key("failed").value(s.failed);
        j.key("skipped").value(s.skipped).key("subscribers").begin_object().key("points").value(m.points);
        j.key("depth").value(m.depth).key("range").value(m.range).key("intensity").value(m.intensity);
        j.end_object().end_object();
        print("%s\n", j.str().c_str());
        return;
    }
    print("%6.1f s  published %llu  dropped %llu", elapsed, static_cast<unsigned long long>(s.published),
          static_cast<unsigned long long>(s.dropped + s.queue_dropped));
    if (s.queue_dropped != 0)
        print(" (%llu before the host)", static_cast<unsigned long long>(s.queue_dropped));
    if (s.failed != 0)
        print("  failed %llu", static_cast<unsigned long long>(s.failed));
    if (rate_limited)
        print("  skipped for the rate %llu", static_cast<unsigned long long>(s.skipped));
    print("  subscribers %u points, %u depth, %u range, %u intensity\n", m.points, m.depth, m.range, m.intensity);
}

}  // namespace

int run_publish(const Invocation& inv)
{
    // The branch comes before any option is looked at, so run_publish_modules has to make its own
    // checks. No module named, or one, stays here.
    if (inv.link.modules.size() > 1)
        return run_publish_modules(inv);
    if (!inv.line.positionals().empty())
        throw usage_error("publish takes no arguments (see 'lirexctl publish --help')");
    lirex::bus::PublisherOptions options;
    if (auto s = inv.line.value("--prefix"))
        options.prefix = *s;
    if (auto s = inv.line.value("--frame-id")) {
        if (auto why = lirex::bus::invalid_frame_id(*s))
            throw usage_error("--frame-id \"" + *s + "\" " + *why);
        options.frame_id = *s;
    }
    // The mount is set only with a parent frame. Without --pose it keeps the pose that a new Mount
    // has; with it, parse_pose fills the mount in or returns the reason it could not.
    if (auto parent = inv.line.value("--parent-frame")) {
        lirex::bus::Mount mount;
        mount.parent = *parent;
        if (auto why = lirex::bus::invalid_frame_id(mount.parent))
            throw usage_error("--parent-frame \"" + mount.parent + "\" " + *why);
        if (auto pose = inv.line.value("--pose")) {
            if (auto why = lirex::bus::parse_pose(*pose, mount))
                throw usage_error("--pose " + *why);
        }
        options.mount = mount;
    } else if (inv.line.has("--pose")) {
        // A pose alone is refused rather than ignored, since it would have no frame to be relative
        // to.
        throw usage_error("--pose needs --parent-frame: the frame the pose is given in");
    }
    const PublishOptions common = publish_options_from(inv.line);
    // Without the option, the distro that PublisherOptions starts with stays in force.
    if (common.ros_distro)
        options.ros_distro = *common.ros_distro;
    if (inv.line.has("--reliable"))
        options.reliability = lirex::bus::Reliability::Reliable;
    const std::optional<uint32_t> domain_option = common.domain;
    const lirex::bus::PumpOptions pump_options = common.pump;
    const double limit = common.seconds;
    // 0 means no waiting. The option itself takes 1 to 1000, so 0 can only mean that it was not
    // given.
    uint32_t wait_subscribers = 0;
    if (auto s = inv.line.value("--wait-subscribers"))
        wait_subscribers = static_cast<uint32_t>(parse_unsigned(*s, "--wait-subscribers", 1, 1000));
    // Checks the default prefix as well as a given one, before the bus or the module is opened.
    if (auto why = lirex::bus::invalid_ros_name(options.prefix))
        throw usage_error("--prefix \"" + options.prefix + "\" " + *why);
    const StreamChoice choice = stream_choice_from(inv.line);
    catch_interrupts();

    // Declared ahead of the session, stream, source and pump, so it is destroyed after them; the
    // pump is given a reference to it.
    std::unique_ptr<lirex::bus::Ros2Publisher> publisher;
    try {
        // ROS_DOMAIN_ID may be unset, in which case getenv passes a null pointer. The publisher is
        // opened before the session, so a bus error ends the command before the module is opened.
        options.domain = lirex::bus::resolve_domain(domain_option, std::getenv("ROS_DOMAIN_ID"));
        publisher = lirex::bus::Ros2Publisher::open(options);
    } catch (const lirex::bus::BusError& e) {
        throw ToolError(kExitModuleError, e.what());
    }

    // The control channel is opened only when the interleave setting has to be sent; otherwise the
    // session does without it.
    const bool host_interleave = inv.line.has("--host-interleave");
    Session session(inv.link, host_interleave ? Session::Control::Open : Session::Control::None);
    if (host_interleave)
        interleave_on_host(session.link());
    StreamRun stream(choice);
    const auto& layout = stream.layout();
    if (!inv.json) {
        const lirex::bus::FrameIds frames = options.frames();
        // A prefix of "/" is printed as nothing, so that the topic reads "/points" and not
        // "//points".
        print("publishing %u x %u points on %s/{points,depth/image_raw,range/image_raw,intensity/image_raw} in "
              "domain %u, %s, as node /%s (%s)\n",
              layout.pulsesEffective, layout.linesEffective, options.prefix == "/" ? "" : options.prefix.c_str(),
              options.domain,
              options.reliability == lirex::bus::Reliability::Reliable ? "reliable" : "best effort",
              lirex::bus::node_name_for_prefix(options.prefix).c_str(), lirex::bus::name_of(options.ros_distro));
        print("frames on /tf_static: %s%s%s -> %s -> %s (cloud in %s, images in %s)\n",
              options.mount ? options.mount->parent.c_str() : "", options.mount ? " -> " : "", frames.body.c_str(),
              frames.optical.c_str(), frames.reference.c_str(), frames.reference.c_str(), frames.optical.c_str());
    }

    using clock = std::chrono::steady_clock;
    // The time limit counts from here, so waiting for subscribers uses it up: with a limit of 10 s
    // and 4 s of waiting, 6 s are left for publishing.
    const auto start = clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
    // A limit of 0 means no limit.
    auto time_left = [&] { return limit == 0 || elapsed() < limit; };

    if (wait_subscribers != 0) {
        if (!inv.json)
            print("waiting for %u subscriber(s) of %s/points\n", wait_subscribers,
                  options.prefix == "/" ? "" : options.prefix.c_str());
        bool matched = false;
        // Waits in slices of 200 ms, so that an interrupt or the end of the time is noticed
        // between them.
        while (!matched && !interrupted() && time_left())
            matched = publisher->wait_for_subscribers(wait_subscribers, std::chrono::milliseconds(200));
        // An interrupt during the wait is an ordinary end, not a failure.
        if (!matched && interrupted())
            return kExitOk;
        // Only a spent time limit leads here, so limit is not 0 in the message. The cast drops the
        // fraction: 2.5 is shown as 2.
        if (!matched)
            throw ToolError(kExitNoDevice, "no subscriber of " + lirex::bus::ros_topic(options.prefix, "points") +
                                               " within " + std::to_string(static_cast<int>(limit)) + " s");
    }

    lirex::bus::LirexFrameSource source(session.link());
    lirex::bus::FramePump pump(source, *publisher, pump_options);
    // Taken just before the pump starts, so that opening the module and waiting for subscribers do
    // not count in the CPU figures.
    const double cpu_before = process_cpu_seconds();
    const auto pump_start = clock::now();
    pump.start();
    bool finished = false;
    auto next_status = clock::now() + std::chrono::seconds(1);
    // A stream that stops delivering does not end by itself; say so once.
    uint64_t last_acquired = 0;
    // Starting from now, not from a first frame, lets a module that never delivers be reported as
    // well.
    auto last_frame_at = clock::now();
    bool told_stalled = false;
    while (!finished && !interrupted() && time_left()) {
        // This wait also paces the loop: the interrupt, the time limit, the stall check and the
        // status line get their turn after it.
        finished = pump.wait_finished(std::chrono::milliseconds(100));
        if (const uint64_t acquired = pump.stats().acquired; acquired != last_acquired) {
            last_acquired = acquired;
            last_frame_at = clock::now();
            // Frames have come again, so a later stall gets a message of its own.
            told_stalled = false;
        } else if (!told_stalled && clock::now() - last_frame_at > std::chrono::seconds(3)) {
            std::fprintf(stderr, "lirexctl: no frame from the module for 3 s\n");
            told_stalled = true;
        }
        // The last line comes after the loop, with the totals.
        if (!finished && time_left() && clock::now() >= next_status) {
            print_status(inv, elapsed(), pump.stats(), publisher->matched(), pump_options.max_rate_hz > 0);
            // Steps from the planned time and not from now, so small delays do not add up. After a
            // long hold-up the overdue lines follow, one for each pass.
            next_status += std::chrono::seconds(1);
        }
    }
    // Stopped before the last stats are read, so the final line and the summary are taken from the
    // same, finished run.
    pump.stop();
    const double run_seconds = std::chrono::duration<double>(clock::now() - pump_start).count();
    const double process_cpu = process_cpu_seconds() - cpu_before;
    const lirex::bus::PumpStats s = pump.stats();
    print_status(inv, elapsed(), s, publisher->matched(), pump_options.max_rate_hz > 0);

    // Failed frames count too, as work was spent on them. With no frame at all the divisor is 1,
    // which avoids dividing by zero.
    const double frames = s.published + s.failed == 0 ? 1.0 : static_cast<double>(s.published + s.failed);
    // Nanoseconds to milliseconds, then per acquired frame: 50,000,000 ns over 25 frames are 50 ms
    // in all, 2 ms each.
    const double acquire_ms = s.acquire_cpu_ns / 1e6 / std::max<double>(1.0, static_cast<double>(s.acquired));
    const double publish_ms = s.publish_cpu_ns / 1e6 / frames;
    // Relative to one core, so several busy threads can pass 100: 3 s of CPU time in a run of 2 s
    // gives 150.
    const double core = run_seconds > 0 ? 100.0 * process_cpu / run_seconds : 0.0;
    // The summary key sets this object apart from the status objects printed before it.
    if (inv.json) {
        Json j;
        j.begin_object().key("summary").value(true).key("published").value(s.published);
        j.key("acquired").value(s.acquired).key("dropped").value(s.dropped).key("queue_dropped").value(s.queue_dropped);
        j.key("failed").value(s.failed).key("skipped").value(s.skipped).key("seconds").value(run_seconds);
        j.key("acquire_cpu_ms_per_frame").value(acquire_ms).key("publish_cpu_ms_per_frame").value(publish_ms);
        j.key("process_cpu_percent").value(core);
        // Mean wall time of each part of a frame's way, in ms.
        const double timed = std::max<double>(1.0, static_cast<double>(s.timed));
        // Queue and convert times are averaged over the timed frames, handoff and write times over
        // those published or failed, so the four means need not share a divisor.
        j.key("queue_ms_mean").value(s.queue_ns / 1e6 / timed).key("convert_ms_mean").value(s.convert_ns / 1e6 / timed);
        j.key("handoff_ms_mean").value(s.handoff_ns / 1e6 / frames).key("write_ms_mean").value(s.write_ns / 1e6 / frames);
        j.end_object();
        print("%s\n", j.str().c_str());
    } else {
        print("CPU per frame: %.2f ms converting, %.2f ms publishing; the whole process %.1f %% of a core\n",
              acquire_ms, publish_ms, core);
    }
    // Checked after the summary, so the figures are printed even when the stream broke off.
    if (const std::string why = pump.error(); !why.empty())
        throw ToolError(kExitModuleError, "the stream ended: " + why);
    // Single failed frames are only counted; the run is an error when none got through.
    if (s.failed != 0 && s.published == 0)
        throw ToolError(kExitModuleError, "no frame could be published: " + publisher->last_error());
    return kExitOk;
}

}  // namespace lirexctl
