/*
 * Turns the library's numeric results into messages and exceptions. check_rc lets success pass,
 * reduces a NACK to a warning on stderr and hands every other code to throw_library_error, which
 * joins the caller's text, the description and a hint into one ToolError with kExitModuleError.
 */
#include "tool_error.h"

#include <cstdio>

#include "lirex/lirex.h"

namespace lirexctl {

std::string describe_rc(int32_t rc)
{
    // Stays null for a code the switch does not list. Such a code N is then shown as a status from
    // the module: "N (module status N)".
    const char* text = nullptr;
    switch (rc) {
    case LIREX_RC_SUCCESS: text = "success"; break;
    case LIREX_RC_NACK: text = "the module answered with a NACK"; break;
    case LIREX_RC_STREAM_DISCONNECT_FAILED: text = "the video stream did not disconnect"; break;
    case LIREX_RC_NOT_INITIALIZED: text = "library not open"; break;
    case LIREX_RC_EXCEPTION: text = "internal error in the library"; break;
    case LIREX_RC_BT_RADIO_NOT_FOUND: text = "no Bluetooth radio"; break;
    case LIREX_RC_STREAM_CONTROL_FAILED: text = "the video stream refused the request"; break;
    case LIREX_RC_FORMAT_NOT_SUPPORTED: text = "data format not supported in this layout"; break;
    case LIREX_RC_PCD_FORMAT_NOT_SUPPORTED: text = "no point clouds in data formats 3 to 5"; break;
    case LIREX_RC_FAILURE: text = "failed"; break;
    case LIREX_RC_NOT_IMPLEMENTED: text = "not implemented"; break;
    case LIREX_RC_TIMEOUT: text = "no reply from the module"; break;
    case LIREX_RC_NO_TOF_PIPELINE: text = "no frame pipeline"; break;
    case LIREX_RC_INVALID_ARG: text = "invalid argument"; break;
    case LIREX_RC_STREAM_CREATE_FAILED: text = "the video stream could not be created"; break;
    case LIREX_RC_INCOMPLETE: text = "incomplete"; break;
    case LIREX_RC_ALREADY_OPEN: text = "already open"; break;
    case LIREX_RC_NOT_CONNECTED: text = "not connected"; break;
    case LIREX_RC_CONTROL_LINK_FAILED: text = "the control link failed"; break;
    case LIREX_RC_END_OF_STREAM: text = "the recording has no more frames"; break;
    default: break;
    }
    if (text == nullptr)
        return std::to_string(rc) + " (module status " + std::to_string(rc) + ")";
    return std::to_string(rc) + " (" + text + ")";
}

namespace {

// Each hint brings its own "; " so that it can be appended directly to the description. Without a
// hint the result is an empty string, not null, which keeps the concatenation valid.
const char* hint_for(int32_t rc)
{
    switch (rc) {
    case LIREX_RC_TIMEOUT:
        return "; check the link and that the module is powered";
    case LIREX_RC_NOT_CONNECTED:
    case LIREX_RC_CONTROL_LINK_FAILED:
        return "; run 'lirexctl list' to see the modules it can reach";
    case LIREX_RC_PCD_FORMAT_NOT_SUPPORTED:
        return "; select data format 0, 1 or 2 with 'lirexctl set data-format 1'";
    default:
        return "";
    }
}

}  // namespace

void throw_library_error(const std::string& what, int32_t rc)
{
    // For what = "read" and a timeout the message is "read: -4 (no reply from the module); check
    // the link and that the module is powered".
    throw ToolError(kExitModuleError, what + ": " + describe_rc(rc) + hint_for(rc));
}

void check_rc(const std::string& what, int32_t rc)
{
    if (rc == LIREX_RC_SUCCESS)
        return;
    // The caller carries on after a NACK just as after success and cannot tell the two apart; one
    // that must know has to look at rc itself.
    if (rc == LIREX_RC_NACK) {
        std::fprintf(stderr, "lirexctl: warning: %s: the module answered with a NACK\n", what.c_str());
        return;
    }
    throw_library_error(what, rc);
}

}  // namespace lirexctl
