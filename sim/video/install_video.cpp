/*
 * Installing selects the virtual bridge as capture backend; uninstalling passes null. Both return
 * 0.
 */
#include "platform/capture_backend.h"
#include "sim/faces.h"
#include "sim/video/video_bridge.h"

namespace lirex::sim {

int32_t install_video_bridge()
{
    platform::select_capture_backend(&video_bridge_backend());
    return 0;
}

int32_t uninstall_video_bridge()
{
    platform::select_capture_backend(nullptr);
    return 0;
}

}  // namespace lirex::sim
