/*
 * The virtual module: a software stand-in for the scanning module, so that
 * applications, tools and tests run without hardware. It implements the
 * device side of the control protocol and the video bridge on its own,
 * independently of the library's host side. It is a library of its own,
 * liblirex_sim (CMake: lirex::sim, pkg-config: lirex-sim), beside liblirex.
 *
 * One to eight modules: module k (k = 1..8) has the serial number "LXV-000k"
 * on every face (USB bulk iSerialNumber, HID serial, video device) and sits
 * on USB port path "1-k" (bus 1, port k); each has its own settings,
 * calibration, faults, video bridge and scene. Module k's scene shows its
 * box in its own cell of a 3 x 3 grid over the image (rows, columns in
 * thirds): module 1 the centre, 2 middle left, 3 middle right, 4 top centre,
 * 5 bottom centre, 6 top left, 7 top right, 8 bottom left.
 *
 * Faces: serial on a pseudo-terminal (LirexSim_OpenSerial), and, once
 * LirexSim_Install or LirexSim_InstallModules has been called, the USB bulk
 * faces, the HID faces and the video bridges of every installed module and
 * the Bluetooth RFCOMM face in place of the real devices. The serial and
 * Bluetooth faces serve module 1.
 *
 * The functions without a serial number act on module 1. Every function
 * returns LIREX_RC_SUCCESS (0) or a negative LIREX_RC; the LirexSim_Module...
 * functions give LIREX_RC_INVALID_ARG (-6) for a null or unknown serial
 * number (one of no installed module). All are thread-safe.
 */
#ifndef LIREX_LIREX_SIM_H
#define LIREX_LIREX_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "lirex/lirex.h"
#include "lirex/toflib.h"

#if defined(LIREX_BUILDING_SIM)
#define LIREX_SIM_API __attribute__((visibility("default")))
#else
#define LIREX_SIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Fault kinds for LirexSim_SetFault. value 0 turns a fault off; the
 * meaning of other values is given with each kind. LIREX_SIM_FAULT_NONE
 * turns every fault off. */
enum {
    LIREX_SIM_FAULT_NONE = 0,
    LIREX_SIM_FAULT_NACK = 1,             /* != 0: replies carry the NACK flag */
    LIREX_SIM_FAULT_STATUS = 2,           /* status byte (low 8 bits) in every reply */
    LIREX_SIM_FAULT_SILENCE = 3,          /* != 0: commands get no reply */
    LIREX_SIM_FAULT_DELAY_MS = 4,         /* every reply is sent value ms late */
    LIREX_SIM_FAULT_LATE_REPLY_MS = 5,    /* the next reply only is sent value ms late */
    LIREX_SIM_FAULT_BAD_CHECKSUM = 6,     /* != 0: reply checksums are wrong */
    LIREX_SIM_FAULT_SPLIT_REPLY = 7,      /* replies written in pieces of value bytes */
    LIREX_SIM_FAULT_GARBAGE = 8,          /* value noise bytes before every reply */
    LIREX_SIM_FAULT_UNSOLICITED = 9,      /* != 0: a protocol-id-0 packet before every reply */
    LIREX_SIM_FAULT_LINK_LOSS = 10,       /* the value-th next command is still handled, then the link drops */
    LIREX_SIM_FAULT_OVERSIZED_REPLY = 11, /* replies carry value payload bytes (long header) */
    LIREX_SIM_FAULT_WRONG_SEQUENCE = 12,  /* != 0: replies echo a wrong sequence number */
    LIREX_SIM_FAULT_UNEQUAL_ID = 13,      /* != 0: reply identifier bytes differ (0x29 0x09) */
    LIREX_SIM_FAULT_PROTOCOL2_REPLY = 14, /* != 0: replies use protocol id 2 */
    LIREX_SIM_FAULT_NO_BULK_FACE = 15,    /* != 0: the USB bulk face is absent (HID only) */
    LIREX_SIM_FAULT_NO_HID_FACE = 16,     /* != 0: the HID face is absent */
    LIREX_SIM_FAULT_NO_BT_RADIO = 17,     /* != 0: no Bluetooth radio */
    LIREX_SIM_FAULT_NO_VIDEO_BRIDGE = 18  /* != 0: the video bridge is absent (during a stream: unplugged) */
};

/* The most modules a process holds. */
#define LIREX_SIM_MAX_MODULES 8

/* The library's USB, HID, Bluetooth and video backends reach the virtual
 * module (one module, LXV-0001); call before Lirex_OpenLibrary.
 * LIREX_RC_SUCCESS. */
LIREX_SIM_API int32_t LirexSim_Install(void);
/* The same with count modules, LXV-0001 .. LXV-000count, each with the
 * state it had (power-on defaults at first). A module left out by a smaller
 * count vanishes from the device lists; links already open to it keep
 * working. LIREX_RC_SUCCESS; LIREX_RC_INVALID_ARG for 0 or more than
 * LIREX_SIM_MAX_MODULES. */
LIREX_SIM_API int32_t LirexSim_InstallModules(uint32_t count);
/* Back to the real devices. */
LIREX_SIM_API int32_t LirexSim_Uninstall(void);
/* Module state back to its power-on defaults (settings, calibration, the
 * bridge's formats and queued frames, the still scene); faults off. */
LIREX_SIM_API int32_t LirexSim_Reset(void);
/* Serves the serial face on a new pseudo-terminal and writes its path
 * (room for size bytes). -9 when already serving. */
LIREX_SIM_API int32_t LirexSim_OpenSerial(char* path, size_t size);
/* Stops serving the serial face (the pty is hung up). */
LIREX_SIM_API int32_t LirexSim_CloseSerial(void);
/* The calibration block the module holds (at most 65,536 bytes). */
LIREX_SIM_API int32_t LirexSim_SetCalibration(const uint8_t* blob, size_t size);
LIREX_SIM_API int32_t LirexSim_SetTofPulsingConfig(const Lirex_TofPulsingConfig* config);
LIREX_SIM_API int32_t LirexSim_SetTofDataFormat(uint32_t format);
/* The video bridge's format list (at most 255). */
LIREX_SIM_API int32_t LirexSim_SetStreamFormats(const toflib_stream_format* formats, size_t count);
/* Queues a frame for the bridge; queued frames go out in order at the
 * format's interval, exactly as pushed (not padded or cut to the format),
 * and the last is repeated until LirexSim_PushFrame(NULL, 0) returns the
 * bridge to its scene. At most 64 frames wait (-1 beyond) and a frame holds
 * at most 64 MiB (-6). */
LIREX_SIM_API int32_t LirexSim_PushFrame(const void* data, size_t size);
/* The bridge numbers its frames from 0 at every stream start and stamps
 * them with CLOCK_MONOTONIC when it sends them. The next frame's number
 * jumps by count, as if that many frames were lost before the host. 0. */
LIREX_SIM_API int32_t LirexSim_SkipFrameSequence(uint32_t count);
LIREX_SIM_API int32_t LirexSim_SetFault(int32_t kind, int32_t value);
/* The module's settings (control, ToF, SPI registers, calibration) as a
 * text that LirexSim_LoadState takes back, so that they can outlive the
 * process. Writes the text and its terminator when size allows and the
 * text's length (without the terminator) into needed; -6 when it does not
 * fit. */
LIREX_SIM_API int32_t LirexSim_SaveState(char* text, size_t size, size_t* needed);
/* Settings from a text of LirexSim_SaveState. A text that does not parse
 * gives -6 and changes nothing; badLine (may be null) then receives the
 * line that failed, or 0 for a missing setting. */
LIREX_SIM_API int32_t LirexSim_LoadState(const char* text, size_t length, int32_t* badLine);

/* The scene the bridge renders when no frame is queued. enabled 0: the
 * still scene, the same bytes every frame for the same settings (the
 * power-on choice). enabled != 0: a live scene whose frames follow from
 * seed and the frame's number alone (the bridge's count of rendered frames
 * from stream start), so two runs with one seed send the same frames: the
 * box travels sideways 2 output columns a frame, turning at the image's
 * edges; every range carries noise of up to 3 units either way; the top
 * left patch (the first sixth of the rows, the first quarter of the
 * columns) and about one pixel in 200 elsewhere send no return (range and
 * intensity 0: NaN points on the host). Takes effect from the next frame.
 * LIREX_RC_SUCCESS. */
LIREX_SIM_API int32_t LirexSim_SetSceneMotion(uint32_t enabled, uint32_t seed);

/* One module's counterparts of the functions above, by its serial number
 * ("LXV-0002"); results as there, and LIREX_RC_INVALID_ARG for a serial
 * number no installed module has. */
LIREX_SIM_API int32_t LirexSim_ModuleReset(const char* serial);
LIREX_SIM_API int32_t LirexSim_ModuleSetFault(const char* serial, int32_t kind, int32_t value);
LIREX_SIM_API int32_t LirexSim_ModuleSetCalibration(const char* serial, const uint8_t* blob, size_t size);
LIREX_SIM_API int32_t LirexSim_ModuleSetTofPulsingConfig(const char* serial, const Lirex_TofPulsingConfig* config);
LIREX_SIM_API int32_t LirexSim_ModuleSetTofDataFormat(const char* serial, uint32_t format);
LIREX_SIM_API int32_t LirexSim_ModuleSetStreamFormats(const char* serial, const toflib_stream_format* formats,
                                                      size_t count);
LIREX_SIM_API int32_t LirexSim_ModulePushFrame(const char* serial, const void* data, size_t size);
LIREX_SIM_API int32_t LirexSim_ModuleSkipFrameSequence(const char* serial, uint32_t count);
LIREX_SIM_API int32_t LirexSim_ModuleSaveState(const char* serial, char* text, size_t size, size_t* needed);
LIREX_SIM_API int32_t LirexSim_ModuleLoadState(const char* serial, const char* text, size_t length,
                                               int32_t* badLine);
LIREX_SIM_API int32_t LirexSim_ModuleSetSceneMotion(const char* serial, uint32_t enabled, uint32_t seed);

/* The module as USB devices of this machine's own kernel, through the
 * virtual host controller vhci_hcd (root, module vhci-hcd loaded): the
 * kernel's drivers (usbfs, hidraw, uvcvideo) then see the faces as real
 * devices, and the library reaches them with no seam. Each face is its own
 * device, served by a thread of the virtual module from the same state as
 * every other face. LirexSim_Install is not needed (and switches the
 * library away from the real devices). */
enum {
    LIREX_SIM_USBIP_BULK = 1,        /* control face, bulk endpoints */
    LIREX_SIM_USBIP_HID = 2,         /* control face, HID reports */
    LIREX_SIM_USBIP_VIDEO = 4,       /* the video bridge, a UVC 1.1 camera */
    LIREX_SIM_USBIP_ISOCHRONOUS = 8  /* the bridge streams isochronously instead of in bulk */
};
/* Attaches the faces of every installed module (one unless
 * LirexSim_InstallModules said more), each device with its module's serial
 * number. Every face takes one of the controller's eight high-speed ports.
 * LIREX_RC_SUCCESS; LIREX_RC_INVALID_ARG for no face or an unknown bit;
 * LIREX_RC_ALREADY_OPEN while faces are attached; LIREX_RC_NOT_CONNECTED
 * without vhci_hcd; LIREX_RC_FAILURE when the kernel refused or no port was
 * free (see LirexSim_UsbIpStatus). On failure nothing stays attached. */
LIREX_SIM_API int32_t LirexSim_UsbIpAttach(uint32_t faces);
/* The same for modules 1..count, which become the installed modules (their
 * state as LirexSim_InstallModules keeps it; the library's backends are not
 * switched). LIREX_RC_INVALID_ARG also for a count of 0 or more than
 * LIREX_SIM_MAX_MODULES. */
LIREX_SIM_API int32_t LirexSim_UsbIpAttachModules(uint32_t count, uint32_t faces);
/* Unplugs every attached face. LIREX_RC_SUCCESS. */
LIREX_SIM_API int32_t LirexSim_UsbIpDetach(void);
/* Plugs one module's faces in again, or unplugs them, leaving the other
 * modules' attached. Results as LirexSim_UsbIpAttach;
 * LIREX_RC_ALREADY_OPEN while that module's faces are attached. */
LIREX_SIM_API int32_t LirexSim_UsbIpModuleAttach(const char* serial, uint32_t faces);
LIREX_SIM_API int32_t LirexSim_UsbIpModuleDetach(const char* serial);
/* The vhci port of module 1's bulk, HID and video devices (-1 when not
 * attached or no longer served) and, in why (size bytes, may be null), why
 * the last attach failed or a face ended. LIREX_RC_SUCCESS;
 * LIREX_RC_INVALID_ARG for null ports. */
LIREX_SIM_API int32_t LirexSim_UsbIpStatus(int32_t ports[3], char* why, size_t size);
LIREX_SIM_API int32_t LirexSim_UsbIpModuleStatus(const char* serial, int32_t ports[3], char* why, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* LIREX_LIREX_SIM_H */
