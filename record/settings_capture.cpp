/*
 * Fills a SettingsMessage in two stages. The frame layout and the stream formats come first and
 * need no connection; when a connection is given, a table of commands then runs in order until one
 * fails with something other than a NACK. After such a failure the fields already read stay
 * filled, and module_settings is not set here.
 */
#include "record/settings_capture.h"

#include <functional>
#include <vector>

namespace lirex::record {

LIREX_RC capture_settings(void* connection, bool host_interleave, SettingsMessage& out, std::string& failed)
{
    LIREX_RC rc = Lirex_GetPulsingInfo(&out.layout);
    if (rc != LIREX_RC_SUCCESS) {
        failed = "reading the frame layout";
        return rc;
    }
    out.host_interleave = host_interleave;
    uint8_t count = 0;
    Lirex_StreamingFormatInfo formats[16] = {};
    out.stream_formats.clear();
    if (Lirex_UVC_GetStreamingFormats(&count, formats) == LIREX_RC_SUCCESS) {
        // Gives the width in 16-bit samples: 240 pulses of 4 bytes each become 480. A layout
        // without a pixel size counts as 4 bytes.
        const uint32_t bytes_per_pixel = out.layout.bytesPerPixel != 0 ? out.layout.bytesPerPixel : 4;
        for (uint8_t i = 0; i < count && i < 16; ++i)
            out.stream_formats.push_back(
                {formats[i].pulses * bytes_per_pixel / 2, formats[i].lines, 16, formats[i].frameInterval});
    }
    if (connection == nullptr)
        return LIREX_RC_SUCCESS;

    uint32_t cal_size = 0;
    std::vector<uint8_t> cal(65536);
    const struct {
        const char* what;
        std::function<LIREX_RC()> read;
    } steps[] = {
        {"reading the sensing state", [&] { return Lirex_GetSensingState(connection, &out.sensing_state, 0); }},
        {"reading the data interface",
         [&] { return Lirex_GetSensingDataInterface(connection, &out.data_interface, 0); }},
        {"reading the pulsing configuration", [&] { return Lirex_GetTofPulsingConfig(connection, &out.pulsing, 0); }},
        {"reading the data format", [&] { return Lirex_GetTofDataFormat(connection, &out.data_format, 0); }},
        {"reading fall and rise", [&] { return Lirex_GetTxFallRise(connection, &out.fall, &out.rise, 0); }},
        {"reading the D-out B scale", [&] { return Lirex_GetDOutBScale(connection, &out.dout_b_scale, 0); }},
        {"reading the calibration block", [&] { return Lirex_GetCalData(connection, &cal_size, cal.data()); }},
    };
    for (const auto& step : steps) {
        // A NACK still fills the outputs; any other failure ends the
        // reading, so a dead link costs one command's wait, not seven.
        const LIREX_RC step_rc = step.read();
        if (step_rc != LIREX_RC_SUCCESS && step_rc != LIREX_RC_NACK) {
            failed = step.what;
            return step_rc;
        }
    }
    // The clamp keeps the copy inside the 65536-byte buffer if a larger size is reported; a size
    // still at 0 leaves the calibration empty.
    out.calibration.assign(cal.begin(), cal.begin() + (cal_size <= cal.size() ? cal_size : cal.size()));
    // Also reached when a command was answered with a NACK, so true does not mean that each one
    // was accepted.
    out.module_settings = true;
    return LIREX_RC_SUCCESS;
}

}  // namespace lirex::record
