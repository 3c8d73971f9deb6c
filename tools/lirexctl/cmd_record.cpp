/*
 * Records frames from a stream into an MCAP file until a limit is reached, the stream ends,
 * something fails or the user interrupts. The settings are captured over the control link first,
 * the stream is opened next, and the layout is captured again afterwards; the recorder is started
 * with the merged result. A loop then acquires, submits and releases one frame at a time. After
 * the loop the recorder is stopped, the counts are printed, and failures are raised last, so the
 * counts appear even for a recording that went wrong.
 */
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "commands.h"
#include "interrupt.h"
#include "lirex/lirex.h"
#include "output.h"
#include "progress.h"
#include "record/recorder.h"
#include "record/settings_capture.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {

namespace {

int64_t realtime_now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds are widened to 64 bits before the multiplication, so the product does not depend
    // on the width of time_t.
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Decimal megabytes, not mebibytes: 2'500'000 bytes give "2.5 MB".
std::string megabytes(uint64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

int run_record(const Invocation& inv)
{
    if (inv.line.positionals().size() != 1)
        throw usage_error("usage: lirexctl record FILE.mcap [--seconds S] [--frames N] [--derived] "
                          "[--compression zstd|lz4|none]");
    const std::string path = inv.line.positionals()[0];
    double seconds = 0;
    if (auto s = inv.line.value("--seconds"))
        seconds = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400 * 7));
    // Zero stands for no frame limit, as it does for seconds above; the parsers accept nothing
    // below 1, so a user cannot enter the marker value.
    uint64_t frames_wanted = 0;
    if (auto f = inv.line.value("--frames"))
        frames_wanted = parse_unsigned(*f, "--frames", 1, uint64_t{1} << 40);
    lirex::record::RecordingOptions options;
    options.derived = inv.line.has("--derived");
    if (auto c = inv.line.value("--compression")) {
        // The lookup yields nothing for an unknown name. An empty value is refused separately, so
        // that "--compression=" cannot pass as a choice whatever the lookup makes of it.
        const auto parsed = lirex::mcap::compression_from_name(*c);
        if (!parsed || c->empty())
            throw usage_error("--compression must be zstd, lz4 or none (got '" + *c + "')");
        options.compression = *parsed;
    }
    const StreamChoice choice = stream_choice_from(inv.line);
    catch_interrupts();
    // A write beyond the file size limit fails with EFBIG and is reported
    // with what the file holds, instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);

    // The control link reads the settings a replay needs, before the stream
    // runs, so that no frame waits (and is dropped) while they are read.
    Session session(inv.link, Session::Control::Open);
    const bool host_interleave = inv.line.has("--host-interleave");
    // The interleave choice has to be made before the settings are captured and the stream opened,
    // because both depend on it.
    if (host_interleave)
        interleave_on_host(session.link());
    lirex::record::SettingsMessage settings;
    {
        Progress progress("reading the settings to record", "settings, pulsing, data format, calibration");
        std::string failed;
        const LIREX_RC rc = lirex::record::capture_settings(session.link(), host_interleave, settings, failed);
        if (rc != LIREX_RC_SUCCESS)
            throw_library_error(failed, rc);
    }
    StreamRun stream(choice);
    {
        // The format selection may change the layout: take it as it now is.
        lirex::record::SettingsMessage now;
        std::string failed;
        // This second capture passes no control link. Its layout and stream formats replace the
        // earlier ones, while the module's other settings stay as the first capture read them.
        const LIREX_RC rc = lirex::record::capture_settings(nullptr, host_interleave, now, failed);
        if (rc != LIREX_RC_SUCCESS)
            throw_library_error(failed, rc);
        settings.layout = now.layout;
        settings.stream_formats = now.stream_formats;
    }
    settings.stream_format_index = static_cast<int32_t>(stream.format_index());
    settings.realtime_ns = realtime_now_ns();
    settings.reason = "start";

    lirex::record::Recorder recorder;
    if (const auto st = recorder.start(path, options, settings); !st)
        throw ToolError(kExitFileError, st.message());

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto last_status = start;
    uint64_t acquired = 0;
    // Holds an acquisition error until the recorder is stopped and the counts are printed;
    // throwing inside the loop would skip both.
    std::string failure;
    {
        Progress progress("recording to " + path);
        // Limits are checked before a frame is acquired, so with --frames 3 the loop leaves once
        // acquired is 3 and does not take a fourth.
        while (!interrupted()) {
            if (frames_wanted != 0 && acquired >= frames_wanted)
                break;
            if (seconds > 0 && std::chrono::duration<double>(clock::now() - start).count() >= seconds)
                break;
            Lirex_Frame* frame = nullptr;
            const LIREX_RC rc = Lirex_AcquireFrame(session.link(), 1000, &frame);
            // A timeout is not an error: going round again re-checks the interrupt flag and the
            // time limit while no frames come.
            if (rc == LIREX_RC_TIMEOUT)
                continue;
            if (rc == LIREX_RC_END_OF_STREAM)
                break;  // the recording played here holds no more frames
            if (rc != LIREX_RC_SUCCESS) {
                failure = "acquiring a frame failed: " + describe_rc(rc);
                break;
            }
            // The submit must come before the release, as the frame belongs to the library again
            // afterwards. The count below is of frames handed over; the number reported at the end
            // comes from the recorder's own counters.
            recorder.submit(frame);
            Lirex_ReleaseFrame(frame);
            ++acquired;
            // A recorder failure ends the loop with the local failure text still empty; the
            // outcome is then judged by the status that stop() returns.
            if (!recorder.failure().empty())
                break;
            const auto now = clock::now();
            if (now - last_status >= std::chrono::seconds(1)) {
                const auto c = recorder.counters();
                progress.update(std::to_string(c.frames) + " frames, " + megabytes(c.bytes) + ", " +
                                std::to_string(c.dropped_by_recorder + c.dropped_by_host) + " dropped");
                last_status = now;
            }
        }
    }
    const auto closed = recorder.stop();
    // Taken after stop(), so the reported time includes finishing the file.
    const double elapsed = std::chrono::duration<double>(clock::now() - start).count();
    const auto c = recorder.counters();
    if (inv.json) {
        Json json;
        json.begin_object().key("file").value(path).key("frames").value(c.frames).key("bytes").value(c.bytes);
        json.key("seconds").value(elapsed).key("dropped_by_recorder").value(c.dropped_by_recorder);
        json.key("dropped_by_host").value(c.dropped_by_host).key("sequence_gaps").value(c.sequence_gaps);
        json.key("compression").value(options.compression == lirex::mcap::Compression::None
                                          ? std::string("none")
                                          : std::string(lirex::mcap::compression_name(options.compression)));
        json.key("derived").value(options.derived).end_object();
        print("%s\n", json.str().c_str());
    } else {
        print("recorded %llu frames (%s) in %.1f s to %s; dropped %llu by the recorder, %llu by the host queue, "
              "%llu sequence gaps\n",
              static_cast<unsigned long long>(c.frames), megabytes(c.bytes).c_str(), elapsed, path.c_str(),
              static_cast<unsigned long long>(c.dropped_by_recorder),
              static_cast<unsigned long long>(c.dropped_by_host), static_cast<unsigned long long>(c.sequence_gaps));
    }
    // A file error takes precedence over an acquisition error: if both happened, the exit code is
    // kExitFileError.
    if (!closed.ok())
        throw ToolError(kExitFileError, "the recording is incomplete: " + closed.message());
    if (!failure.empty())
        throw ToolError(kExitModuleError, failure + " (what came before is in " + path + ")");
    return kExitOk;  // Ctrl-C is how a recording without a limit ends
}

}  // namespace lirexctl
