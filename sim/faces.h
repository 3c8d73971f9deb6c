#pragma once

#include <cstdint>

namespace lirex::sim {

// LirexSim_Install and LirexSim_Uninstall switch each backend family to the
// virtual module and back. The link faces (USB bulk, HID, Bluetooth) live in
// sim/links/, the video bridge in sim/video/. Each returns 0 or a negative
// LIREX_RC.
int32_t install_link_faces();
int32_t uninstall_link_faces();
int32_t install_video_bridge();
int32_t uninstall_video_bridge();

}  // namespace lirex::sim
