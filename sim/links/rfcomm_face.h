#pragma once

#include "platform/bt_backend.h"

namespace lirex::sim {

// The virtual module's Bluetooth face, answering the Bluetooth port's calls:
// a local radio (absent under the no-radio fault) that turns discoverable
// when asked, the module's RFCOMM service on channel 1 at any address, and
// each connection served by its own module session on a stream socket.
platform::BtBackend& rfcomm_face();

// Ends every connection the face still serves (uninstall).
void stop_rfcomm_links();

}  // namespace lirex::sim
