#pragma once

#include <string>
#include <vector>

#include "lirex/lirex.h"

namespace lirex::module {

// One module present, as its faces show it without being opened.
struct ModulePresence {
    std::string serial;
    uint32_t faces = 0;  // LIREX_MODULE_FACE_* bits
    std::string usb_port_path;
    std::string video_node;
    std::string manufacturer;
    std::string product;
};

// Every module on USB: its bulk and HID faces and its video bridge, grouped
// by serial number, faces without one by their USB port path. In the order
// the faces were found, bulk faces first.
std::vector<ModulePresence> list_modules();

}  // namespace lirex::module
