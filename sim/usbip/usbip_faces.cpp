/*
 * Puts up to three simulated USB devices on the kernel's virtual host controller and takes them
 * down again. attach_faces checks the mask, then for each chosen face builds a model, claims a
 * port and hands the socket and the model to a server. One static record behind one mutex holds
 * the state, so attach, detach and status calls run one at a time. A failed attach rolls itself
 * back and keeps its reason for face_status.
 */
#include "sim/usbip/usbip_faces.h"

#include <array>
#include <memory>
#include <mutex>

#include "lirex/lirex_sim.h"
#include "sim/usbip/link_models.h"
#include "sim/usbip/usbip_server.h"
#include "sim/usbip/uvc_model.h"
#include "sim/usbip/vhci_port.h"

namespace lirex::sim::usbip {

namespace {

constexpr const char* kSerial = "VM000001";

struct AttachedFace {
    VhciPort port;
    // Declared after the port, so destruction ends the server before the port goes, the same order
    // as in take_down.
    std::unique_ptr<UsbIpServer> server;
};

struct Faces {
    std::mutex mutex;
    std::array<AttachedFace, 3> faces;  // bulk, HID, video
    std::string why;
    bool any() const
    {
        for (const auto& f : faces) {
            if (f.server != nullptr) {
                return true;
            }
        }
        return false;
    }
};

Faces& faces()
{
    static Faces all;
    return all;
}

void take_down(AttachedFace& face)
{
    // Ending the server hangs the socket up, which is an unplug for the
    // kernel; the detach then finds the port free or frees it.
    face.server.reset();
    face.port.detach();
}

int32_t attach_one(AttachedFace& face, std::unique_ptr<DeviceModel> model, uint32_t devid, std::string* why)
{
    if (model == nullptr) {
        *why = "the virtual video bridge is not available";
        return LIREX_RC_FAILURE;
    }
    UniqueFd server_end;
    int32_t rc = VhciPort::attach(devid, &face.port, &server_end, why);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    // Socket and model move into the server, so after a failed start only the port is left to give
    // back.
    face.server = UsbIpServer::start(std::move(server_end), std::move(model), &rc);
    if (face.server == nullptr) {
        *why = "the USB/IP server did not start";
        face.port.detach();
        return rc;
    }
    return LIREX_RC_SUCCESS;
}

}  // namespace

int32_t attach_faces(uint32_t which)
{
    constexpr uint32_t kKnown =
        LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_HID | LIREX_SIM_USBIP_VIDEO | LIREX_SIM_USBIP_ISOCHRONOUS;
    // At least one device bit is needed: the isochronous bit alone is refused, since it only picks
    // the transfer type of the video face.
    if ((which & (LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_HID | LIREX_SIM_USBIP_VIDEO)) == 0 || (which & ~kKnown) != 0) {
        return LIREX_RC_INVALID_ARG;
    }
    Faces& all = faces();
    std::lock_guard lock(all.mutex);
    // A face whose server has ended by itself still counts, because its pointer stays set until
    // detach_faces.
    if (all.any()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    all.why.clear();
    const VideoTransfer transfer =
        (which & LIREX_SIM_USBIP_ISOCHRONOUS) != 0 ? VideoTransfer::Isochronous : VideoTransfer::Bulk;
    // Device ids as bus 9 (the virtual controller's) and a number a face.
    int32_t rc = LIREX_RC_SUCCESS;
    if (rc == 0 && (which & LIREX_SIM_USBIP_BULK) != 0) {
        // 9u << 16 | 1 is 0x00090001; the other two faces get 0x00090002 and 0x00090003.
        rc = attach_one(all.faces[0], make_bulk_link_model(kSerial), 9u << 16 | 1, &all.why);
    }
    if (rc == 0 && (which & LIREX_SIM_USBIP_HID) != 0) {
        rc = attach_one(all.faces[1], make_hid_link_model(kSerial), 9u << 16 | 2, &all.why);
    }
    if (rc == 0 && (which & LIREX_SIM_USBIP_VIDEO) != 0) {
        rc = attach_one(all.faces[2], make_uvc_model(transfer, kSerial), 9u << 16 | 3, &all.why);
    }
    if (rc != 0) {
        for (auto& face : all.faces) {
            take_down(face);
        }
    }
    return rc;
}

int32_t detach_faces()
{
    Faces& all = faces();
    std::lock_guard lock(all.mutex);
    for (auto& face : all.faces) {
        take_down(face);
    }
    return LIREX_RC_SUCCESS;
}

int32_t face_status(int32_t ports[3], std::string* why)
{
    Faces& all = faces();
    std::lock_guard lock(all.mutex);
    for (size_t i = 0; i < all.faces.size(); ++i) {
        const AttachedFace& face = all.faces[i];
        ports[i] = face.server != nullptr && face.server->serving() ? face.port.number() : -1;
        // The first ended face in array order gives its reason, which then stays until a later
        // attach clears it.
        if (face.server != nullptr && !face.server->serving() && all.why.empty()) {
            all.why = face.server->end_reason();
        }
    }
    *why = all.why;
    return LIREX_RC_SUCCESS;
}

}  // namespace lirex::sim::usbip
