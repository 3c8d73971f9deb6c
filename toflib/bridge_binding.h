#pragma once

#include <string>
#include <vector>

#include "platform/capture_backend.h"

namespace krel::toflib {

// Which video node is a module's bridge. A module opened by serial number
// takes the node of the USB device with the same serial number string as
// its control face, else (a bridge without a serial number) the node on
// its USB port path. The default module is bound by the serial number its
// USB link is told to open, if any (Lirex_SetUsbSerialNumber), and takes
// the first node whose display name holds the bridge's vendor and product
// id when none is bound or no node carries that serial number.
struct BridgeBinding {
    std::string usb_serial;
    std::string usb_port_path;
    bool first_when_unmatched = false;  // the default module's rule
    bool empty() const { return usb_serial.empty() && usb_port_path.empty(); }
};

// The index into `devices` of the bridge `binding` names, or -1. `needle`
// is the bridge's "vid_xxxx&pid_yyyy" text, which every candidate's display
// name must hold.
int find_bridge(const std::vector<lirex::platform::VideoDeviceInfo>& devices, const std::string& needle,
                const BridgeBinding& binding);

}  // namespace krel::toflib
