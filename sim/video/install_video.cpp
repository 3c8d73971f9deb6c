#include "sim/faces.h"

// The video bridge is switched in here once the capture backend exists;
// until then the real backend stays in place.
namespace lirex::sim {

int32_t install_video_bridge() { return 0; }
int32_t uninstall_video_bridge() { return 0; }

}  // namespace lirex::sim
