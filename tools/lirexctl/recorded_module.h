#pragma once

#include <string>

#include "record/messages.h"

namespace lirexctl {

// --playback FILE: the virtual module takes the recording's settings at
// its start, so that the library opens on the recorded calibration,
// pulsing configuration, data format and stream formats, and 'get' and
// 'info' read them through the same paths as from a live module; the
// frames then come from the recording (Lirex_OpenPlayback).

// Reads the recording's first settings message. Throws ToolError
// (kExitFileError) for a file that is no recording of this system.
lirex::record::SettingsMessage recorded_settings(const std::string& path);

// Before Lirex_OpenLibrary: calibration, pulsing configuration, data
// format and stream formats into the installed virtual module.
void load_into_virtual_module(const lirex::record::SettingsMessage& settings);

// Over an open control link to the virtual module: the settings the
// module holds beyond those (sensing state, data interface, fall and
// rise, D-out B scale), when the recording has them.
void apply_control_settings(void* link, const lirex::record::SettingsMessage& settings);

}  // namespace lirexctl
