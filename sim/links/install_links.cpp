#include "platform/bt_backend.h"
#include "platform/hid_backend.h"
#include "platform/usb_backend.h"
#include "sim/faces.h"
#include "sim/links/hid_face.h"
#include "sim/links/rfcomm_face.h"
#include "sim/links/usb_bulk_face.h"

// Ports built while the faces are installed reach the virtual module; ports
// that already exist keep the backend they were built with.
namespace lirex::sim {

int32_t install_link_faces()
{
    platform::select_usb_backend(&usb_bulk_face());
    platform::select_hid_backend(&hid_face());
    platform::select_bt_backend(&rfcomm_face());
    return 0;
}

int32_t uninstall_link_faces()
{
    platform::select_usb_backend(nullptr);
    platform::select_hid_backend(nullptr);
    platform::select_bt_backend(nullptr);
    stop_rfcomm_links();
    return 0;
}

}  // namespace lirex::sim
