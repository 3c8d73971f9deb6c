/*
 * Plugs the modules' faces into the kernel as USB devices and remembers them in one process-wide
 * table, a row per module. Each face pairs a vhci port with a server that holds the other end of
 * the port's socket and plays the device model. An attach goes port first, then server; a
 * take-down ends the server first. The exported functions hold the table's lock while they use it,
 * so attaches, detaches and status reads do not overlap.
 */
#include "sim/usbip/usbip_faces.h"

#include <array>
#include <memory>
#include <mutex>

#include "lirex/lirex_sim.h"
#include "sim/control/virtual_module.h"
#include "sim/usbip/link_models.h"
#include "sim/usbip/usbip_server.h"
#include "sim/usbip/uvc_model.h"
#include "sim/usbip/vhci_port.h"

namespace lirex::sim::usbip {

namespace {

struct AttachedFace {
    VhciPort port;
    std::unique_ptr<UsbIpServer> server;
};

// One module's devices: bulk, HID, video.
struct ModuleFaces {
    std::array<AttachedFace, 3> faces;
    std::string why;
    // A server that has ended still counts until take_down() resets it, so such a module has to be
    // detached before it can be attached again.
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

struct Attached {
    std::mutex mutex;
    std::array<ModuleFaces, kMaxModules> modules;
};

Attached& attached()
{
    static Attached all;
    return all;
}

void take_down(AttachedFace& face)
{
    // Ending the server hangs the socket up, which is an unplug for the
    // kernel; the detach then finds the port free or frees it.
    face.server.reset();
    face.port.detach();
}

// Goes over all three faces, attached or not. It leaves why alone, so the reason for a failed
// attach survives the undoing.
void take_down(ModuleFaces& module)
{
    for (auto& face : module.faces) {
        take_down(face);
    }
}

int32_t attach_one(AttachedFace& face, std::unique_ptr<DeviceModel> model, uint32_t devid, std::string* why)
{
    if (model == nullptr) {
        *why = "the virtual video bridge is not available";
        return LIREX_RC_FAILURE;
    }
    // The port hands out server_end for the server, so it has to be attached first; if the server
    // then does not start, the port is freed again here.
    UniqueFd server_end;
    int32_t rc = VhciPort::attach(devid, &face.port, &server_end, why);
    if (rc != LIREX_RC_SUCCESS) {
        return rc;
    }
    face.server = UsbIpServer::start(std::move(server_end), std::move(model), &rc);
    if (face.server == nullptr) {
        *why = "the USB/IP server did not start";
        face.port.detach();
        return rc;
    }
    return LIREX_RC_SUCCESS;
}

bool known_faces(uint32_t which)
{
    constexpr uint32_t kKnown =
        LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_HID | LIREX_SIM_USBIP_VIDEO | LIREX_SIM_USBIP_ISOCHRONOUS;
    // Isochronous only picks the video face's transfer type, so that flag alone is refused, as is
    // any unknown bit. Bulk with isochronous passes, though the flag then has no effect.
    return (which & (LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_HID | LIREX_SIM_USBIP_VIDEO)) != 0 &&
           (which & ~kKnown) == 0;
}

// Called with the lock held; on failure the module's faces are down again.
int32_t attach_locked(VirtualModule& module, ModuleFaces& faces, uint32_t which)
{
    faces.why.clear();
    const VideoTransfer transfer =
        (which & LIREX_SIM_USBIP_ISOCHRONOUS) != 0 ? VideoTransfer::Isochronous : VideoTransfer::Bulk;
    // Device ids as bus 9 (the virtual controller's) and a number a face.
    const uint32_t first_devid = 9u << 16 | ((module.number() - 1) * 3 + 1);
    // Module 1 gets ids 0x90001 to 0x90003 and module 2 gets 0x90004 to 0x90006; a face left out
    // leaves its number unused. The first failure skips the steps after it.
    int32_t rc = LIREX_RC_SUCCESS;
    if (rc == 0 && (which & LIREX_SIM_USBIP_BULK) != 0) {
        rc = attach_one(faces.faces[0], make_bulk_link_model(module), first_devid, &faces.why);
    }
    if (rc == 0 && (which & LIREX_SIM_USBIP_HID) != 0) {
        rc = attach_one(faces.faces[1], make_hid_link_model(module), first_devid + 1, &faces.why);
    }
    if (rc == 0 && (which & LIREX_SIM_USBIP_VIDEO) != 0) {
        rc = attach_one(faces.faces[2], make_uvc_model(transfer, module), first_devid + 2, &faces.why);
    }
    if (rc != 0) {
        take_down(faces);
    }
    return rc;
}

}  // namespace

int32_t attach_modules(uint32_t count, uint32_t which)
{
    if (count < 1 || count > kMaxModules || !known_faces(which)) {
        return LIREX_RC_INVALID_ARG;
    }
    Attached& all = attached();
    std::lock_guard lock(all.mutex);
    // Every row is checked, also those past count, before anything is attached.
    for (const auto& module : all.modules) {
        if (module.any()) {
            return LIREX_RC_ALREADY_OPEN;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (const int32_t rc = attach_locked(module_at(i), all.modules[i], which); rc != 0) {
            // The reason stays with the first module, where the status of
            // the single-module export looks for it.
            const std::string why = all.modules[i].why;
            // attach_locked() has already taken down module i, so this undoes the ones before it:
            // if the third module fails (i = 2), rows 0 and 1 go.
            for (uint32_t j = 0; j < i; ++j) {
                take_down(all.modules[j]);
            }
            all.modules[0].why = why;
            return rc;
        }
    }
    return LIREX_RC_SUCCESS;
}

int32_t attach_module(VirtualModule& module, uint32_t which)
{
    if (!known_faces(which)) {
        return LIREX_RC_INVALID_ARG;
    }
    Attached& all = attached();
    std::lock_guard lock(all.mutex);
    // Module numbers start at 1, rows at 0.
    ModuleFaces& faces = all.modules[module.number() - 1];
    if (faces.any()) {
        return LIREX_RC_ALREADY_OPEN;
    }
    return attach_locked(module, faces, which);
}

int32_t detach_all()
{
    Attached& all = attached();
    std::lock_guard lock(all.mutex);
    for (auto& module : all.modules) {
        take_down(module);
    }
    return LIREX_RC_SUCCESS;
}

int32_t detach_module(VirtualModule& module)
{
    Attached& all = attached();
    std::lock_guard lock(all.mutex);
    take_down(all.modules[module.number() - 1]);
    return LIREX_RC_SUCCESS;
}

int32_t module_status(VirtualModule& module, int32_t ports[3], std::string* why)
{
    Attached& all = attached();
    std::lock_guard lock(all.mutex);
    ModuleFaces& faces = all.modules[module.number() - 1];
    for (size_t i = 0; i < faces.faces.size(); ++i) {
        const AttachedFace& face = faces.faces[i];
        ports[i] = face.server != nullptr && face.server->serving() ? face.port.number() : -1;
        // The first reason is kept: an attach error or the end of an earlier face is not
        // overwritten, and it stays until the next attach clears it.
        if (face.server != nullptr && !face.server->serving() && faces.why.empty()) {
            faces.why = face.server->end_reason();
        }
    }
    *why = faces.why;
    return LIREX_RC_SUCCESS;
}

}  // namespace lirex::sim::usbip
