/*
 * Gathers what the library, the module and the video bridge report and prints it as text or as one
 * JSON object. run_info opens a single control session and uses it for the settings, the frame
 * dimensions and the calibration block. Text appears section by section, so a failure halfway
 * leaves the earlier sections on screen; the JSON is built up alongside and printed only at the
 * end, so a failure prints none of it. A missing video bridge is reported in place and does not
 * stop the rest.
 */
#include <algorithm>
#include <cstdio>
#include <vector>

#include "calibration_block.h"
#include "commands.h"
#include "lirex/lirex.h"
#include "output.h"
#include "progress.h"
#include "settings.h"
#include "tool_error.h"
#include "video_stream.h"

namespace lirexctl {

namespace {

// bytes is the size the module reports and is shown as it stands, even where the summary was made
// from fewer bytes.
struct CalibrationInfo {
    uint32_t bytes = 0;
    CalibrationSummary summary;
    uint32_t corrections = 0;
};

CalibrationInfo read_calibration(void* link)
{
    CalibrationInfo info;
    std::vector<uint8_t> block(kCalibrationMaxBytes);
    check_rc("reading the calibration block", Lirex_GetCalData(link, &info.bytes, block.data()));
    // The reported size is capped at the buffer, so summarise_calibration is never given a length
    // beyond block.
    info.summary = summarise_calibration(block.data(), std::min<size_t>(info.bytes, block.size()));
    std::vector<float> values(4096);
    // Only the number of values is kept; the values themselves are dropped when the function
    // returns.
    check_rc("reading the depth corrections", Lirex_GetDepthCorrections(values.data(), &info.corrections));
    return info;
}

}  // namespace

int run_info(const Invocation& inv)
{
    if (!inv.line.positionals().empty())
        throw usage_error("info takes no arguments");
    Lirex_LibraryInfo version{};
    check_rc("reading the library version", Lirex_GetLibraryInfo(&version));
    // Every read is prepared before the session opens, so a name or selector that prepare_read
    // rejects fails without opening the link.
    std::vector<ReadOperation> reads;
    for (const auto& name : all_setting_names())
        reads.push_back(prepare_read(name, {}, inv.selector));

    Session session(inv.link, Session::Control::Open);
    Json json;
    json.begin_object();
    char version_text[16];
    // snprintf cuts the text to 15 characters and a terminator, so an unusually long version is
    // shortened rather than written past the array.
    std::snprintf(version_text, sizeof version_text, "%u.%u.%u", version.major, version.minor, version.patch);
    const std::string link_text = describe(session.choice());
    // The identity strings the USB link has; none on the other links.
    Lirex_UsbIdentity identity{};
    // The kind is tested first, so the identity call is made on a USB link only. Its failure is
    // not an error here: the section is left out of the text, or set to null in the JSON.
    const bool has_identity =
        session.choice().kind == LinkKind::Usb && Lirex_GetUsbIdentity(&identity) == LIREX_RC_SUCCESS;
    if (inv.json) {
        json.key("library").value(version_text).key("link").value(link_text).key("identity");
        if (has_identity)
            json.begin_object().key("manufacturer").value(identity.manufacturer).key("product")
                .value(identity.product).key("serial").value(identity.serial).end_object();
        else
            json.null();
    } else {
        print("library         %s\n", version_text);
        print("link            %s\n", link_text.c_str());
        if (has_identity) {
            // An empty identity string prints as "(none)" in the text, while the JSON carries the
            // empty string itself.
            const auto or_none = [](const char* s) { return s[0] != '\0' ? s : "(none)"; };
            print("  manufacturer  %s\n", or_none(identity.manufacturer));
            print("  product       %s\n", or_none(identity.product));
            print("  serial        %s\n", or_none(identity.serial));
        }
        print("settings\n");
    }

    {
        Progress progress("reading settings");
        // The readings become members of a nested object, so it has to be opened before the loop
        // and closed after it, and nothing else may be added to json in between.
        if (inv.json)
            json.key("settings").begin_object();
        for (size_t i = 0; i < reads.size(); ++i) {
            progress.update(std::to_string(i + 1) + "/" + std::to_string(reads.size()));
            const Reading r = reads[i](session.link());
            if (inv.json) {
                add_reading(json, r);
            } else {
                print("  ");
                print_reading(r);
            }
        }
        if (inv.json)
            json.end_object();
    }

    Lirex_PulsingInfo layout = current_layout();
    int32_t frame_size = 0;
    check_rc("reading the frame size", Lirex_TofGetFrameSize(&frame_size));
    uint32_t dimensions = 0;
    check_rc("reading the frame dimensions", Lirex_GetTofFrameDimensions(session.link(), &dimensions));
    if (inv.json) {
        json.key("layout").begin_object().key("interleave").value(layout.interleave);
        json.key("pulsing_param").value(layout.pulsingParam).key("pulses").value(layout.pulses);
        json.key("lines").value(layout.lines).key("pulses_effective").value(layout.pulsesEffective);
        json.key("lines_effective").value(layout.linesEffective).key("samples").value(layout.samples);
        json.key("bytes_per_pixel").value(layout.bytesPerPixel).key("frame_size").value(frame_size);
        // Two bytes a sample, widened first so that the doubling cannot wrap in 32 bits; 614400
        // samples give 1228800 bytes.
        json.key("dimensions").value(dimensions).key("raw_frame_bytes").value(uint64_t{layout.samples} * 2);
        json.end_object();
    } else {
        print("frame layout\n");
        print("  pulses        %u per raw line, %u per output line (interleave %u)\n", layout.pulses,
              layout.pulsesEffective, layout.interleave);
        print("  lines         %u raw, %u output\n", layout.lines, layout.linesEffective);
        print("  image         %u x %u pixels, %u bytes per pixel, %u samples\n", layout.pulsesEffective,
              layout.linesEffective, layout.bytesPerPixel, layout.samples);
        // The two sizes share one word, the first in the high 16 bits: 0x028001e0 prints as 640 x
        // 480.
        print("  dimensions    %u x %u (0x%08x)\n", dimensions >> 16, dimensions & 0xffff, dimensions);
        print("  frame size    %d (pixels x 2)\n", frame_size);
        print("  raw frame     %llu bytes\n", static_cast<unsigned long long>(layout.samples) * 2);
        print("  pulsing param %u\n", layout.pulsingParam);
    }

    try {
        // Called before any JSON key is written. If it throws a ToolError, the handler can still
        // add stream_formats as null with the error beside it, without leaving an open array or a
        // repeated key.
        const auto formats = connect_video_bridge();
        if (inv.json) {
            json.key("stream_formats").begin_array();
            for (const auto& f : formats)
                json.begin_object().key("pulses").value(f.pulses).key("lines").value(f.lines)
                    .key("frame_interval").value(f.frameInterval).end_object();
            json.end_array();
        } else {
            print("stream formats (video bridge)\n");
            for (size_t i = 0; i < formats.size(); ++i)
                print("  %2zu  %u pulses x %u lines, frame interval %u\n", i, formats[i].pulses, formats[i].lines,
                      formats[i].frameInterval);
            if (formats.empty())
                print("  none\n");
        }
    } catch (const ToolError& e) {
        // The settings are still worth showing without a bridge.
        if (inv.json)
            json.key("stream_formats").null().key("stream_error").value(e.what());
        else
            print("stream formats  unavailable: %s\n", e.what());
    }

    // Declared outside the block because the report below needs it after the progress object is
    // gone.
    CalibrationInfo cal;
    {
        Progress progress("reading calibration");
        progress.update("4000 bytes a command");
        cal = read_calibration(session.link());
    }
    if (inv.json) {
        json.key("calibration").begin_object().key("bytes").value(cal.bytes);
        json.key("signature").value(cal.summary.signature).key("version").value(uint32_t{cal.summary.version});
        json.key("sections").value(cal.summary.sections).key("valid").value(cal.summary.valid());
        json.key("depth_corrections").value(cal.corrections).end_object();
        // Closes the outermost object opened at the start, so any new JSON section must be added
        // above this point.
        json.end_object();
        print("%s\n", json.str().c_str());
    } else {
        print("calibration\n");
        print("  block         %u bytes, %s\n", cal.bytes, describe(cal.summary).c_str());
        print("  corrections   %u depth-correction values\n", cal.corrections);
    }
    return kExitOk;
}

}  // namespace lirexctl
