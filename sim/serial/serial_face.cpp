/*
 * Keeps at most one pseudo-terminal link to the virtual module, under a mutex that open and close
 * hold throughout. Opening creates a pty and moves both ends into a StreamFace, whose thread
 * serves it. Closing destroys that face, which joins the thread.
 */
#include "sim/serial/serial_face.h"

#include <memory>
#include <mutex>

#include "lirex/lirex.h"
#include "sim/control/virtual_module.h"
#include "sim/serial/pseudo_terminal.h"
#include "sim/serial/stream_face.h"

namespace lirex::sim {
namespace {

struct SerialFace {
    std::mutex mutex;
    std::unique_ptr<StreamFace> face;
};

SerialFace& serial_face()
{
    // The module outlives the face: its service thread uses it until the
    // face is destroyed at exit.
    virtual_module();
    static SerialFace face;
    return face;
}

}  // namespace

int32_t open_serial_face(std::string& slavePath)
{
    SerialFace& serial = serial_face();
    std::lock_guard lock(serial.mutex);
    if (serial.face && serial.face->serving()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    // A face that lost its link is still held here with its ended thread; destroying it joins that
    // thread before another face starts.
    serial.face.reset();
    PseudoTerminal pty;
    if (const int32_t rc = open_pseudo_terminal(pty); rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    int32_t rc = LIREX_RC_FAILURE;
    std::string path = pty.slavePath;
    serial.face = StreamFace::start(std::move(pty.master), std::move(pty.slave), &rc);
    if (rc == LIREX_RC_SUCCESS) {
        slavePath = std::move(path);
    }
    return rc;
}

int32_t close_serial_face()
{
    SerialFace& serial = serial_face();
    std::lock_guard lock(serial.mutex);
    serial.face.reset();
    return LIREX_RC_SUCCESS;
}

}  // namespace lirex::sim
