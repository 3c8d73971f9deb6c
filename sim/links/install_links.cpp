#include "sim/faces.h"

// The USB bulk, HID and Bluetooth faces are switched in here once their
// backends exist; until then the real backends stay in place.
namespace lirex::sim {

int32_t install_link_faces() { return 0; }
int32_t uninstall_link_faces() { return 0; }

}  // namespace lirex::sim
