#pragma once

#include <memory>
#include <string>

#include "sim/usbip/usbip_server.h"

namespace lirex::sim::usbip {

enum class VideoTransfer {
    Bulk,         // one bulk IN endpoint; a payload is a whole frame across transfers
    Isochronous,  // alternate setting 1: 3 x 1024-byte packets a microframe
};

// The module's video bridge as a UVC 1.1 camera: a camera terminal, the
// extension unit (id 3) with the bridge's properties, an output terminal,
// and one uncompressed format per stream format of the virtual bridge.
// Frames and extension-unit values come from the virtual module's video
// bridge, so every face sees the same state. Returns null when the bridge
// cannot be opened (for instance while the no-video-bridge fault is set).
std::unique_ptr<DeviceModel> make_uvc_model(VideoTransfer transfer, const std::string& serial);

}  // namespace lirex::sim::usbip
