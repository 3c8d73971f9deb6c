/*
 * Opens a module and starts its stream in the constructor, undoing both in reverse order in the
 * destructor, so a finished object has a connection and a frame layout to hand out.
 */
#include "module_stream.h"

#include "tool_error.h"

namespace lirexctl {

ModuleStream::ModuleStream(void* library, const std::string& serial, uint32_t preset) : serial_(serial)
{
    const int32_t open = Lirex_OpenModule(library, serial_.c_str(), &module_);
    if (open == LIREX_RC_FAILURE)
        throw ToolError(kExitNoDevice, "no module " + serial_ + " on USB ('lirexctl list' shows them)");
    check_rc("opening module " + serial_, open);
    try {
        check_rc("the connection of module " + serial_, Lirex_ModuleConnection(module_, &connection_));
        const int32_t start = Lirex_ModuleStartStreaming(module_, preset);
        if (start == LIREX_RC_STREAM_CREATE_FAILED)
            throw ToolError(kExitNoDevice, "module " + serial_ + " has no video bridge to stream from");
        check_rc("starting the stream of module " + serial_, start);
        check_rc("the frame layout of module " + serial_, Lirex_ModuleGetPulsingInfo(module_, &layout_));
    } catch (...) {
        // A constructor that throws gets no destructor call, so the module is closed here before
        // the error goes on to the caller.
        Lirex_CloseModule(module_);
        throw;
    }
}

ModuleStream::~ModuleStream()
{
    Lirex_ModuleStopStreaming(module_);
    Lirex_CloseModule(module_);
}

}  // namespace lirexctl
