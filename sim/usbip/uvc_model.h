#pragma once

#include <memory>
#include <string>

#include "sim/usbip/usbip_server.h"

namespace lirex::sim {
class VirtualModule;
}

namespace lirex::sim::usbip {

enum class VideoTransfer {
    Bulk,         // one bulk IN endpoint; a payload is a whole frame across transfers
    Isochronous,  // alternate setting 1: 3 x 1024-byte packets a microframe
};

// The module's video bridge as a UVC 1.1 camera: a camera terminal, the
// extension unit (id 3) with the bridge's properties, an output terminal,
// and one uncompressed format per stream format of the module's virtual
// bridge, with the module's serial number. Frames and extension-unit values
// come from that bridge, so every face sees the same state. Returns null
// when the bridge cannot be opened (for instance while the module's
// no-video-bridge fault is set).
std::unique_ptr<DeviceModel> make_uvc_model(VideoTransfer transfer, VirtualModule& module);

}  // namespace lirex::sim::usbip
