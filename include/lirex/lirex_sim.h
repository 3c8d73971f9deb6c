/*
 * The virtual module: a software stand-in for the scanning module, built
 * into the library, so that applications, tools and tests run without
 * hardware. It implements the device side of the control protocol and the
 * video bridge on its own, independently of the library's host side.
 *
 * Faces: serial on a pseudo-terminal (LirexSim_OpenSerial), and, once
 * LirexSim_Install has been called, the USB bulk face, the HID face, the
 * Bluetooth RFCOMM face and the video bridge in place of the real devices.
 *
 * Every function returns 0 or a negative LIREX_RC. All are thread-safe.
 */
#ifndef LIREX_LIREX_SIM_H
#define LIREX_LIREX_SIM_H

#include <stddef.h>
#include <stdint.h>

#include "lirex/lirex.h"
#include "lirex/toflib.h"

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

/* The library's USB, HID, Bluetooth and video backends reach the virtual
 * module; call before Lirex_OpenLibrary. */
LIREX_API int32_t LirexSim_Install(void);
/* Back to the real devices. */
LIREX_API int32_t LirexSim_Uninstall(void);
/* Module state back to its power-on defaults; faults off. */
LIREX_API int32_t LirexSim_Reset(void);
/* Serves the serial face on a new pseudo-terminal and writes its path
 * (room for size bytes). -9 when already serving. */
LIREX_API int32_t LirexSim_OpenSerial(char* path, size_t size);
/* Stops serving the serial face (the pty is hung up). */
LIREX_API int32_t LirexSim_CloseSerial(void);
/* The calibration block the module holds (at most 65,536 bytes). */
LIREX_API int32_t LirexSim_SetCalibration(const uint8_t* blob, size_t size);
LIREX_API int32_t LirexSim_SetTofPulsingConfig(const Lirex_TofPulsingConfig* config);
LIREX_API int32_t LirexSim_SetTofDataFormat(uint32_t format);
/* The video bridge's format list (at most 255). */
LIREX_API int32_t LirexSim_SetStreamFormats(const toflib_stream_format* formats, size_t count);
/* Queues a frame for the bridge; queued frames go out in order at the
 * format's interval, exactly as pushed (not padded or cut to the format),
 * and the last is repeated until LirexSim_PushFrame(NULL, 0) returns the
 * bridge to its scene. At most 64 frames wait (-1 beyond) and a frame holds
 * at most 64 MiB (-6). */
LIREX_API int32_t LirexSim_PushFrame(const void* data, size_t size);
/* The bridge numbers its frames from 0 at every stream start and stamps
 * them with CLOCK_MONOTONIC when it sends them. The next frame's number
 * jumps by count, as if that many frames were lost before the host. 0. */
LIREX_API int32_t LirexSim_SkipFrameSequence(uint32_t count);
LIREX_API int32_t LirexSim_SetFault(int32_t kind, int32_t value);
/* The module's settings (control, ToF, SPI registers, calibration) as a
 * text that LirexSim_LoadState takes back, so that they can outlive the
 * process. Writes the text and its terminator when size allows and the
 * text's length (without the terminator) into needed; -6 when it does not
 * fit. */
LIREX_API int32_t LirexSim_SaveState(char* text, size_t size, size_t* needed);
/* Settings from a text of LirexSim_SaveState. A text that does not parse
 * gives -6 and changes nothing; badLine (may be null) then receives the
 * line that failed, or 0 for a missing setting. */
LIREX_API int32_t LirexSim_LoadState(const char* text, size_t length, int32_t* badLine);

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
/* 0; -6 for no face or an unknown bit; -9 while faces are attached; -10
 * without vhci_hcd; -1 when the kernel refused (see LirexSim_UsbIpStatus). */
LIREX_API int32_t LirexSim_UsbIpAttach(uint32_t faces);
/* Unplugs every attached face. */
LIREX_API int32_t LirexSim_UsbIpDetach(void);
/* The vhci port of the bulk, HID and video devices (-1 when not attached
 * or no longer served) and, in why (size bytes, may be null), why the last
 * attach failed or a face ended. */
LIREX_API int32_t LirexSim_UsbIpStatus(int32_t ports[3], char* why, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* LIREX_LIREX_SIM_H */
