/*
 * Carries a recording's settings into the virtual module in two stages. recorded_settings reads
 * and checks the file without touching the module. load_into_virtual_module then sets what needs
 * no link, and apply_control_settings sends the rest over an open one. A part the recording lacks
 * is skipped.
 */
#include "recorded_module.h"

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "record/mcap/reader.h"
#include "record/recording_catalogue.h"
#include "tool_error.h"

namespace lirexctl {

using lirex::record::SettingsMessage;

SettingsMessage recorded_settings(const std::string& path)
{
    lirex::mcap::Reader reader;
    if (const auto st = reader.open(path); !st)
    {
        // The reader's message names the file already when it could not be
        // opened at all.
        const std::string why = st.message();
        // Avoids naming the file twice: for a.mcap, a message that contains "a.mcap" is used as it
        // is, and another gets "cannot play a.mcap: " in front.
        throw ToolError(kExitFileError, why.find(path) != std::string::npos ? why : "cannot play " + path + ": " + why);
    }
    lirex::record::RecordingCatalogue catalogue;
    std::string why;
    if (!lirex::record::catalogue_recording(reader, catalogue, why))
        throw ToolError(kExitFileError, "cannot play " + path + ": " + why + " (was it written by 'lirexctl record'?)");
    if (!catalogue.layout_change.empty())
        throw ToolError(kExitFileError, "cannot play " + path + ": its frame layout changes part-way (" +
                                            catalogue.layout_change + "); a playback runs in one layout");
    // Without a readable settings message the frames tell the layout; the
    // virtual module keeps its own settings otherwise.
    return catalogue.start;
}

void load_into_virtual_module(const SettingsMessage& s)
{
    // The reset comes first, so a part skipped below stays at its reset state and not at what an
    // earlier load left.
    check_rc("resetting the virtual module", LirexSim_Reset());
    if (!s.calibration.empty())
        check_rc("loading the recorded calibration",
                 LirexSim_SetCalibration(s.calibration.data(), s.calibration.size()));
    if (s.module_settings)
        check_rc("loading the recorded pulsing configuration", LirexSim_SetTofPulsingConfig(&s.pulsing));
    if (s.data_format != 0)
        check_rc("loading the recorded data format", LirexSim_SetTofDataFormat(s.data_format));
    if (!s.stream_formats.empty())
        check_rc("loading the recorded stream formats",
                 LirexSim_SetStreamFormats(s.stream_formats.data(), s.stream_formats.size()));
}

void apply_control_settings(void* link, const SettingsMessage& s)
{
    // The fields sent below count as recorded only when module_settings is set; without it the
    // module keeps its own values.
    if (link == nullptr || !s.module_settings)
        return;
    check_rc("setting the recorded sensing state", Lirex_SetSensingState(link, s.sensing_state, 0));
    check_rc("setting the recorded data interface", Lirex_SetSensingDataInterface(link, s.data_interface, 0));
    check_rc("setting the recorded fall and rise", Lirex_SetTxFallRise(link, s.fall, s.rise, 0));
    check_rc("setting the recorded D-out B scale", Lirex_SetDOutBScale(link, s.dout_b_scale, 0));
}

}  // namespace lirexctl
