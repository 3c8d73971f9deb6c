#pragma once

#include <cstdint>
#include <string>

namespace lirex::sim {

// The module's one serial face, on a pseudo-terminal. Thread-safe.

// Starts serving on a new pty and gives its slave path. -9 while a face is
// serving; a face whose link was lost counts as closed.
int32_t open_serial_face(std::string& slavePath);

// Stops serving and hangs the pty up. 0 also when no face was open.
int32_t close_serial_face();

}  // namespace lirex::sim
