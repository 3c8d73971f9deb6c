/*
 * lirex: host library of the time-of-flight scanning module.
 *
 * Every function returns a LIREX_RC (0 success, negative library errors,
 * small positive codes, or a module status byte sign-extended) and never
 * lets an exception escape. Results come back through pointer arguments;
 * handles are untyped pointers.
 *
 * Threading: every function may be called from any thread. The library's
 * global lock serialises the registry of modules and the connection table;
 * command transactions on one module from several threads are serialised
 * from send to reply, so each caller receives its own reply, while
 * commands to different modules run side by side. A command that
 * changes the frame layout (pulsing configuration, data format) and the
 * layout change that follows it are one step, so the layout is always the
 * one the module accepted last; a layout is read whole, never half
 * changed. The acquisitions into the library's frame buffer (the
 * Lirex_AcquireTofFrame... functions and Lirex_TofGetFrame) are made one at
 * a time: a second waits until the first returns; frame objects
 * (Lirex_AcquireFrame) are taken side by side.
 *
 * Closing: Lirex_CloseLibrary may be called while other threads are inside
 * any function. A function that is running keeps what it uses until it
 * returns, so nothing is freed under it; a frame wait ends at once with
 * -10, and the close itself never waits for a frame. Calls made after the
 * close return as for a closed library (3, or -5 for the frame functions).
 *
 * Blocking: a device command blocks for up to the reply drain (one
 * second by default, see Lirex_SetReplyDrain) before the send and then
 * until the reply arrives, at most 128 s. A frame acquisition waits at most one second per frame.
 */
#ifndef LIREX_LIREX_H
#define LIREX_LIREX_H

#include <stddef.h>
#include <stdint.h>

#if defined(LIREX_BUILDING_LIBRARY)
#define LIREX_API __attribute__((visibility("default")))
#else
#define LIREX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------
 * Result codes
 * ------------------------------------------------------------------- */

typedef int32_t LIREX_RC;

enum {
    LIREX_RC_SUCCESS = 0,
    LIREX_RC_NACK = 1,
    LIREX_RC_STREAM_DISCONNECT_FAILED = 2,
    LIREX_RC_NOT_INITIALIZED = 3,
    LIREX_RC_EXCEPTION = 4,
    LIREX_RC_BT_RADIO_NOT_FOUND = 8,
    LIREX_RC_STREAM_CONTROL_FAILED = 10,
    LIREX_RC_FORMAT_NOT_SUPPORTED = 11,
    LIREX_RC_PCD_FORMAT_NOT_SUPPORTED = 12,
    LIREX_RC_FAILURE = -1,
    LIREX_RC_NOT_IMPLEMENTED = -2,
    LIREX_RC_TIMEOUT = -4,
    LIREX_RC_NO_TOF_PIPELINE = -5,
    LIREX_RC_INVALID_ARG = -6,
    LIREX_RC_STREAM_CREATE_FAILED = -7,
    LIREX_RC_INCOMPLETE = -8,
    LIREX_RC_ALREADY_OPEN = -9,
    LIREX_RC_NOT_CONNECTED = -10,
    LIREX_RC_CONTROL_LINK_FAILED = -12,
    /* A playback that does not loop has delivered its last frame and the
     * frame queue is empty: no frame will come on this stream again. */
    LIREX_RC_END_OF_STREAM = -13
};

/* ---------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------- */

typedef struct Lirex_LibraryInfo {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint32_t reserved;
} Lirex_LibraryInfo;

typedef enum Lirex_ConnectionType {
    LIREX_CONNECTION_SERIAL = 0,
    LIREX_CONNECTION_USB = 1,
    LIREX_CONNECTION_BLUETOOTH = 2
} Lirex_ConnectionType;

/* Serial link. portName is a device path such as "/dev/ttyUSB0". The link
 * always runs at 115200 8N1; parity and stopBits are validated only. */
typedef struct Lirex_SerialInfo {
    const char* portName; /* not null */
    uint32_t baudRate;    /* must be 115200 */
    uint32_t parity;      /* 0, 1 or 2 */
    uint8_t stopBits;     /* 1 or 2 */
} Lirex_SerialInfo;

/* USB link (bulk interface, or the HID interface when bulk does not open).
 * serial is the connection's key (first 100 characters); the port finds
 * the module by itself. */
typedef struct Lirex_USBInfo {
    int32_t pid;        /* must be 4 */
    const char* serial; /* not null */
} Lirex_USBInfo;

/* Bluetooth RFCOMM link. address is "XX:XX:XX:XX:XX:XX". */
typedef struct Lirex_BluetoothInfo {
    const wchar_t* address; /* not null; also the connection's key */
    void* context;          /* not null; not read */
} Lirex_BluetoothInfo;

typedef union Lirex_ConnectionInfo {
    Lirex_SerialInfo serial;
    Lirex_USBInfo usb;
    Lirex_BluetoothInfo bluetooth;
} Lirex_ConnectionInfo;

/* ToF pulsing configuration exchanged with the module. */
typedef struct Lirex_TofPulsingConfig {
    uint32_t mode;          /* 0..2 */
    uint16_t pulsesPerLine; /* 1..150 */
    uint32_t interleave;    /* 1..4 */
    uint32_t pulsingParam;  /* 0..64 */
    int32_t extra1;         /* >= 0 */
    int32_t extra2;         /* >= 0 */
} Lirex_TofPulsingConfig;

/* Frame layout of the pipeline. */
typedef struct Lirex_PulsingInfo {
    uint32_t interleave;
    uint32_t pulsingParam;
    uint32_t pulses;
    uint32_t lines;
    uint32_t pulsesEffective;
    uint32_t linesEffective;
    uint32_t samples;
    uint32_t bytesPerPixel;
} Lirex_PulsingInfo;

/* Layout derived from one stream format of the video bridge. */
typedef struct Lirex_StreamingFormatInfo {
    uint32_t pulses;
    uint32_t lines;
    uint32_t frameInterval;
} Lirex_StreamingFormatInfo;

/* ---------------------------------------------------------------------
 * Library lifecycle
 * ------------------------------------------------------------------- */

/* Opens the library and its ToF pipeline (which reads calibration and ToF
 * settings over a temporary USB connection). 0 even without a module; -9
 * if already open; -6 for a null libHandle. Blocks while the pipeline
 * talks to the module. */
LIREX_API LIREX_RC Lirex_OpenLibrary(void** libHandle);

/* Closes every connection and the pipeline, then the library. 0, -1 when a
 * close failed (the library is closed anyway), 3 when not open, -6 for a
 * null handle. Blocks until the reader threads have stopped. */
LIREX_API LIREX_RC Lirex_CloseLibrary(void* libHandle);

/* Fills info with 1.4.0; works while the library is closed. 0 or -6. */
LIREX_API LIREX_RC Lirex_GetLibraryInfo(Lirex_LibraryInfo* info);

/* ---------------------------------------------------------------------
 * Connections
 * ------------------------------------------------------------------- */

/* Opens a link of the given type and writes its handle. 0; 3 not open; -6
 * bad argument; -9 same key open or a link of that kind already open; 8 no
 * Bluetooth radio; other codes from the link. Blocks for the open. */
LIREX_API LIREX_RC Lirex_OpenConnection(void* libHandle, Lirex_ConnectionType type,
                                        Lirex_ConnectionInfo info, void** connectionHandle);

/* Lirex_OpenConnection for a serial link. */
LIREX_API LIREX_RC Lirex_OpenConnectionRs232(void* libHandle, Lirex_SerialInfo info,
                                             void** connectionHandle);

/* Lirex_OpenConnection for a USB link. */
LIREX_API LIREX_RC Lirex_OpenConnectionUsb(void* libHandle, Lirex_USBInfo info,
                                           void** connectionHandle);

/* Closes a connection. 0; 3 not open; -6 null; -10 not a live handle; -1
 * the link's close failed. Wakes a command waiting on it (which returns
 * -10) and blocks until its reader thread has stopped. */
LIREX_API LIREX_RC Lirex_CloseConnection(void* connectionHandle);

/* ---------------------------------------------------------------------
 * Device commands. Each blocks for one transaction (see above) and returns
 * 0, 1 (NACK; outputs still filled), 3 not open, -6 bad argument, -4 no
 * reply, -10 no open link, -1 a reply that failed its checks, or the
 * module's non-zero status byte. A reply too large for the 4096-byte reply
 * buffer gives -6 as well, although the fault is the module's (the cause
 * is traced). The command travels over the first open link in the order
 * serial, USB, Bluetooth. selector: 0..1 when setting, 0..2 when reading.
 * ------------------------------------------------------------------- */

/* Reads 7 bytes of SPI device register space (count 1..7 of them matter). */
LIREX_API LIREX_RC Lirex_SpiPeek(void* connectionHandle, uint32_t device, uint16_t address,
                                 uint8_t count, uint8_t* data);
/* Writes SPI registers; data holds 7 bytes, count (1..7) of them matter. */
LIREX_API LIREX_RC Lirex_SpiPoke(void* connectionHandle, uint32_t device, uint16_t address,
                                 uint8_t count, const uint8_t* data);

LIREX_API LIREX_RC Lirex_SetSensingState(void* connectionHandle, uint32_t state, uint32_t selector);
LIREX_API LIREX_RC Lirex_GetSensingState(void* connectionHandle, uint32_t* state, uint32_t selector);
LIREX_API LIREX_RC Lirex_SetSensingDataInterface(void* connectionHandle, uint32_t dataInterface,
                                                 uint32_t selector);
LIREX_API LIREX_RC Lirex_GetSensingDataInterface(void* connectionHandle, uint32_t* dataInterface,
                                                 uint32_t selector);
/* Also hands the new layout to the ToF pipeline; -5 without a pipeline. */
LIREX_API LIREX_RC Lirex_SetTofPulsingConfig(void* connectionHandle,
                                             const Lirex_TofPulsingConfig* config,
                                             uint32_t selector);
LIREX_API LIREX_RC Lirex_GetTofPulsingConfig(void* connectionHandle,
                                             Lirex_TofPulsingConfig* config, uint32_t selector);
/* format 0..5; asks the ToF pipeline first (-5 without one, 11 refused). */
LIREX_API LIREX_RC Lirex_SetTofDataFormat(void* connectionHandle, uint32_t format, uint32_t selector);
LIREX_API LIREX_RC Lirex_GetTofDataFormat(void* connectionHandle, uint32_t* format, uint32_t selector);
/* fall and rise 0..15 */
LIREX_API LIREX_RC Lirex_SetTxFallRise(void* connectionHandle, uint32_t fall, uint32_t rise,
                                       uint32_t selector);
LIREX_API LIREX_RC Lirex_GetTxFallRise(void* connectionHandle, uint32_t* fall, uint32_t* rise,
                                       uint32_t selector);
/* scale 0..4096 */
LIREX_API LIREX_RC Lirex_SetDOutBScale(void* connectionHandle, uint32_t scale, uint32_t selector);
LIREX_API LIREX_RC Lirex_GetDOutBScale(void* connectionHandle, uint32_t* scale, uint32_t selector);

/* One calibration chunk [start, end) of a block of total bytes (at most
 * 4000 bytes per chunk, block at most 65,536 bytes). */
LIREX_API LIREX_RC Lirex_SetCalDataInternal(void* connectionHandle, uint32_t start, uint32_t end,
                                            uint32_t total, const uint8_t* data);
/* Reads chunk [start, end) into data and the block's total into total. */
LIREX_API LIREX_RC Lirex_GetCalDataInternal(void* connectionHandle, uint32_t start, uint32_t end,
                                            uint32_t* total, uint8_t* data);
/* Writes the whole calibration block (size <= 65,536) in 4000-byte chunks. */
LIREX_API LIREX_RC Lirex_SetCalData(void* connectionHandle, uint32_t size, const uint8_t* data);
/* Reads the whole block; data must hold 65,536 bytes; size receives its
 * length. -1 (size 0) when the module declares a block larger than 65,536
 * bytes: nothing past the block is read. */
LIREX_API LIREX_RC Lirex_GetCalData(void* connectionHandle, uint32_t* size, uint8_t* data);

/* ---------------------------------------------------------------------
 * ToF frame pipeline (opened by Lirex_OpenLibrary). -5 without a pipeline.
 * ------------------------------------------------------------------- */

/* Creates the pipeline and reads calibration and ToF settings over its own
 * USB connection. -9 if a pipeline exists; -12 when that link failed.
 * Called by Lirex_OpenLibrary; blocks while talking to the module. */
LIREX_API LIREX_RC Lirex_Frame_Open(void);
/* Disconnects the stream and destroys the pipeline. 0, 2, -8 or -5. */
LIREX_API LIREX_RC Lirex_Frame_Close(void);
/* Re-reads pulsing configuration and data format from the module. A
 * pulsing configuration the pipeline refuses does not stop the data
 * format from being read and applied; the result is then -6. */
LIREX_API LIREX_RC Lirex_GetStartupInfoFromUnit(void);
/* Reverse odd raw lines in software-interleaved acquisition (flag != 0). */
LIREX_API LIREX_RC Lirex_UpdateLineReverseSetting(int32_t flag);
/* Interleave on the host (flag != 0) or in the module; writes the module's
 * interleave register over connectionHandle. Blocks for two commands. */
LIREX_API LIREX_RC Lirex_SetSwInterleaving(void* connectionHandle, int32_t flag);
LIREX_API LIREX_RC Lirex_GetPulsingInfo(Lirex_PulsingInfo* info);
/* size = pixels x 2; connectionHandle is only tested for null. */
LIREX_API LIREX_RC Lirex_GetTofFrameSize(void* connectionHandle, int32_t* size);
LIREX_API LIREX_RC Lirex_TofGetFrameSize(int32_t* size);
/* Filters 0..3 are accepted and not applied (-2); larger numbers give -6. */
LIREX_API LIREX_RC Lirex_SelectFilter(uint32_t filter);

/* ---------------------------------------------------------------------
 * Depth correction. -5 without a pipeline.
 * ------------------------------------------------------------------- */

/* Each array holds 8 slices of 70,560 floats; the first count (0..70,560)
 * cells of every slice are copied. */
LIREX_API LIREX_RC Lirex_ConfigureDepthCorrectionTable(const float* corrections1,
                                                       const float* thresholds1,
                                                       const float* corrections2,
                                                       const float* thresholds2, int32_t count);
/* Switches the correction and the z clamp of point conversion. */
LIREX_API LIREX_RC Lirex_SetDepthCorrectionEnable(int32_t flag);
/* 0 selects the grid method, any other value the one-dimensional table. */
LIREX_API LIREX_RC Lirex_SetDepthCorrectionVersion(int32_t version);
/* Copies the calibration's correction values (room for 4,096 floats). */
LIREX_API LIREX_RC Lirex_GetDepthCorrections(float* values, uint32_t* count);

/* ---------------------------------------------------------------------
 * Stream control. -5 without a pipeline; 3 when the stream is not connected.
 * A stream whose video bridge is unplugged ends: the frame waits return at
 * once with their "not connected" code (a wait under way with -10), and the
 * stream counts as not connected. Lirex_TofStopStreaming then releases it,
 * and once the bridge is back Lirex_TofStartStreaming, or
 * Lirex_EnableFrameCapture with a format selection, streams again.
 * ------------------------------------------------------------------- */

/* Connects the video bridge and reads its formats. 0, -6, -7, -10. */
LIREX_API LIREX_RC Lirex_EnableFrameCapture(void);
/* start 1 starts frame delivery, any other value stops it. 0, 3 or 10. */
LIREX_API LIREX_RC Lirex_ConfigStreaming(int32_t start);
/* Connects if needed and selects the formats of preset 20 (4 x 120
 * pulses) or 50 (2 x 360 pulses). 0, -1, -6, -7. */
LIREX_API LIREX_RC Lirex_TofStartStreaming(int32_t preset);
LIREX_API LIREX_RC Lirex_TofStopStreaming(void);
/* Selects format index (low 8 bits) and starts the stream. 0, 3, -1, -6. */
LIREX_API LIREX_RC Lirex_UVC_SetStreamingFormat(uint32_t index);
/* formats must hold 16 records. */
LIREX_API LIREX_RC Lirex_UVC_GetStreamingFormats(uint8_t* count, Lirex_StreamingFormatInfo* formats);
/* 1 before a connect, 2 after; a null pointer gives -5. */
LIREX_API LIREX_RC Lirex_GetStreamingConnectionType(uint32_t* type);

/* ---------------------------------------------------------------------
 * Frame acquisition. Each frame waits at most one second; without a new
 * frame the result is -4 and the caller's buffers are left as they were
 * (the previous frame is never handed out again). 10 when the streaming
 * library fails to hand out a frame; -10 when the library or the stream
 * is closed during the wait; 11, and no frame taken, while the module
 * holds a layout the pipeline refused at startup (until a pulsing
 * configuration, preset or stream format is applied).
 * ------------------------------------------------------------------- */

/* Number of frames waiting; count is 0 when not connected (result 3). */
LIREX_API LIREX_RC Lirex_GetTofFrameCount(void* connectionHandle, int32_t* count);
/* pulsesEffective << 16 | linesEffective. */
LIREX_API LIREX_RC Lirex_GetTofFrameDimensions(void* connectionHandle, uint32_t* dimensions);
/* count frames as channel planes (count x samples values), interleaved on
 * the host when software interleaving is on. */
LIREX_API LIREX_RC Lirex_AcquireTofFrames(void* connectionHandle, int32_t count, uint32_t* buffer,
                                          int32_t* acquired);
/* count frames as channel planes in raw order. */
LIREX_API LIREX_RC Lirex_AcquireTofFrameNoInterleave(int32_t count, uint32_t* buffer,
                                                     int32_t* acquired);
/* count frames, each written over the last as widened raw samples. */
LIREX_API LIREX_RC Lirex_AcquireTofFrameRaw(int32_t count, uint32_t* buffer, int32_t* acquired);
/* One frame as two 16-bit images (first and second value of each pixel). */
LIREX_API LIREX_RC Lirex_TofGetFrame(uint16_t* first, uint16_t* second);
/* One frame as a point cloud: 320 header bytes (ten 32-byte PCD 0.7 lines)
 * then 16 bytes per point (int32 x, y, z, uint32 intensity); the buffer
 * must hold 320 + 16 x pixels bytes. 12 for data formats 3 to 5. */
LIREX_API LIREX_RC Lirex_AcquireTofFramePcd(void* buffer);
/* Applies the depth correction inside acquisition (planes for data
 * formats 1 and 2, and point clouds) when on != 0; off by default. */
LIREX_API LIREX_RC Lirex_SetAcquisitionDepthCorrection(int32_t on);

/* =====================================================================
 * Application interface (beyond the module's command set)
 *
 * These functions never change what the functions above do; they add
 * control over timing and logging and a frame object with time stamps.
 * ===================================================================== */

/* ---------------------------------------------------------------------
 * Reply drain. Before every command the library discards stale replies,
 * waiting up to the drain time on an empty reply queue (default 1000 ms).
 * The setting is process-wide and may be made before Lirex_OpenLibrary,
 * whose startup reads then use it; it stays across library close and open.
 * 0 takes only what is already queued. Whatever the setting, the first
 * drain on a link after a command that ended without its reply (time-out,
 * cancel, a reply that failed its checks such as a wrong sequence number)
 * waits the full 1000 ms, so a late reply is never taken for the answer to
 * the next command. Neither function blocks.
 * Lirex_SetReplyDrain: 0 to 1000 ms; -6 otherwise (the setting stays).
 * Lirex_GetReplyDrain: -6 for a null pointer.
 * ------------------------------------------------------------------- */
LIREX_API LIREX_RC Lirex_SetReplyDrain(uint32_t milliseconds);
LIREX_API LIREX_RC Lirex_GetReplyDrain(uint32_t* milliseconds);

/* ---------------------------------------------------------------------
 * Logging. Every line the library writes has a level, lowest first; a line
 * is written when its level is at or above the level set with
 * Lirex_SetLogLevel (default LIREX_LOG_PAYLOAD: everything, unless the
 * environment variable LIREX_LOG_LEVEL names a level when the library
 * first logs: PAYLOAD, DEBUG, INFO, WARNING, ERROR, CRITICAL or OFF, with
 * or without the LIREX_LOG_ prefix, or its number).
 * Without a handler the lines go where they always went: payload dumps and
 * the library's other direct lines to standard output, traces and the
 * streaming library's records through the "console" logger (standard
 * output, colour). The console logger's own level (toflib_set_logging_level,
 * default 2) is applied first: traces appear once it is 1 or lower.
 * With a handler, the same lines go to the handler, one call per line
 * without its newline, and nothing to standard output or standard error.
 * Threading: calls of the handler are serialised (never two at once) and
 * may come from any thread of the library. Lirex_SetLogHandler may be
 * called from any thread at any time, also before Lirex_OpenLibrary; once
 * it returns, the previous handler is neither running nor called again, so
 * its user data may be freed. A null handler restores the default output.
 * The handler must return quickly and must not call back into the library:
 * lines logged from inside it are dropped, and Lirex_SetLogHandler from
 * inside it returns -1.
 * ------------------------------------------------------------------- */
enum {
    LIREX_LOG_PAYLOAD = 0, /* hex dumps of command and reply payloads */
    LIREX_LOG_DEBUG = 1,   /* "<INFO>" and "<ERROR>" traces, debug records */
    LIREX_LOG_INFO = 2,
    LIREX_LOG_WARNING = 3,
    LIREX_LOG_ERROR = 4,
    LIREX_LOG_CRITICAL = 5,
    LIREX_LOG_OFF = 6
};
typedef void (*Lirex_LogHandler)(int32_t level, const char* message, void* user);
LIREX_API LIREX_RC Lirex_SetLogHandler(Lirex_LogHandler handler, void* user);
/* level LIREX_LOG_PAYLOAD..LIREX_LOG_OFF; -6 otherwise. */
LIREX_API LIREX_RC Lirex_SetLogLevel(int32_t level);

/* ---------------------------------------------------------------------
 * USB module choice and identity. With several modules on the bus, the USB
 * link (and the library's own startup reads over USB) opens the one whose
 * serial number is set here; null or "" (the default) opens the first
 * module found. Process-wide; may be called before Lirex_OpenLibrary.
 * -6 for a serial number of more than 127 characters.
 * ------------------------------------------------------------------- */
LIREX_API LIREX_RC Lirex_SetUsbSerialNumber(const char* serial);

/* The identity strings of the module the USB link has open: the bulk
 * face's manufacturer, product and serial-number strings; the HID face
 * gives the serial number only. Empty strings where the device has none.
 * -6 for null; -10 when no USB link is open. */
typedef struct Lirex_UsbIdentity {
    char manufacturer[128];
    char product[128];
    char serial[128];
} Lirex_UsbIdentity;
LIREX_API LIREX_RC Lirex_GetUsbIdentity(Lirex_UsbIdentity* identity);

/* ---------------------------------------------------------------------
 * Several modules. Each module present is listed by its serial number
 * without being opened; a module opened by serial number has its own
 * control link, command sequence, frame layout and stream, so modules are
 * commanded and stream side by side. The functions above without a module
 * (the ToF pipeline, streaming, Lirex_GetStartupInfoFromUnit) act on the
 * default module: the one the connection functions open. A module reached
 * only over serial or Bluetooth is used through those, as the default
 * module.
 *
 * A Lirex_Module handle stays valid until Lirex_CloseModule or
 * Lirex_CloseLibrary; a closed or unknown handle, and the connection
 * handle of a closed module, give LIREX_RC_NOT_CONNECTED (-10) and nothing
 * behind them is read. Closing a module while another thread is inside a
 * function on it ends that function's frame wait with -10 at once; nothing
 * is freed under it.
 * ------------------------------------------------------------------- */
typedef struct Lirex_Module Lirex_Module;
typedef struct Lirex_Frame Lirex_Frame;

/* Bits of Lirex_ModuleInfo.faces. The list is made from the USB faces,
 * which name their module by its serial number without a command; a serial
 * port or a Bluetooth device tells its module only when asked, so the list
 * does not set LIREX_MODULE_FACE_SERIAL or LIREX_MODULE_FACE_BLUETOOTH
 * today, and a module reached only over those has no entry. */
enum {
    LIREX_MODULE_FACE_USB_BULK = 1,
    LIREX_MODULE_FACE_USB_HID = 2,
    LIREX_MODULE_FACE_VIDEO_BRIDGE = 4,
    LIREX_MODULE_FACE_SERIAL = 8,
    LIREX_MODULE_FACE_BLUETOOTH = 16
};

typedef struct Lirex_ModuleInfo {
    char serialNumber[128];  /* the USB serial number string of its faces */
    uint32_t faces;          /* LIREX_MODULE_FACE_* bits of the faces found */
    char usbPortPath[64];    /* "<bus>-<port>[.<port>...]"; empty when unknown */
    char videoNode[64];      /* its video bridge's capture node, e.g. "/dev/video0"; empty without one */
    char manufacturer[128];  /* the bulk face's strings; empty where unknown */
    char product[128];
} Lirex_ModuleInfo;

/* Lists every module present, virtual ones included, without opening any
 * (no control link; the bulk face's string descriptors are read, which
 * needs the read access the udev rules give): the USB faces (bulk, HID,
 * video bridge) grouped by serial number, faces without one by their USB
 * port path. Fills
 * up to capacity records (out may be null when capacity is 0) and writes
 * the number of modules present to *count, also when it is larger than
 * capacity. Returns LIREX_RC_SUCCESS; LIREX_RC_NOT_INITIALIZED (3) when
 * the library is not open; LIREX_RC_INVALID_ARG (-6) for a null lib or
 * count, or a null out with a capacity. Blocks while the USB devices are
 * read. */
LIREX_API LIREX_RC Lirex_EnumerateModules(void* lib, Lirex_ModuleInfo* out, uint32_t capacity, uint32_t* count);

/* Opens the module with this serial number (null: the only module
 * present): its control link (USB bulk, else HID), then its startup reads
 * (calibration, pulsing configuration, data format) into its own pipeline,
 * and writes its handle. Returns LIREX_RC_SUCCESS;
 * LIREX_RC_NOT_INITIALIZED (3) when the library is not open;
 * LIREX_RC_INVALID_ARG (-6) for a null lib or module, a serial number of
 * more than 127 characters, or a null serial number while several modules
 * (or none) are present; LIREX_RC_ALREADY_OPEN (-9) when that module is
 * open already; LIREX_RC_FAILURE (-1) when its control link does not open
 * (no such module, or its faces claimed by another link, the default
 * module's included). A failed startup read is not a failed open: the module
 * opens, and its result is traced. Blocks for the startup reads. */
LIREX_API LIREX_RC Lirex_OpenModule(void* lib, const char* serialNumber, Lirex_Module** module);

/* Ends the module's stream and closes its links; the handle and its
 * connection handle are invalid afterwards. Returns LIREX_RC_SUCCESS;
 * LIREX_RC_NOT_CONNECTED (-10) for a closed or unknown handle. */
LIREX_API LIREX_RC Lirex_CloseModule(Lirex_Module* module);

/* The connection handle of the module: every device command function
 * (Lirex_GetSensingState, Lirex_SetTofPulsingConfig, ...) and
 * Lirex_AcquireFrame accept it and act on this module. Valid until the
 * module is closed; it is not closed with Lirex_CloseConnection. Returns
 * LIREX_RC_SUCCESS; LIREX_RC_INVALID_ARG (-6) for a null connectionHandle;
 * LIREX_RC_NOT_CONNECTED (-10) for a closed or unknown module. */
LIREX_API LIREX_RC Lirex_ModuleConnection(Lirex_Module* module, void** connectionHandle);

/* Connects the module's own video bridge (the capture node of the USB
 * device with the module's serial number, else the one on its USB port
 * path) and starts its stream in a preset, as Lirex_TofStartStreaming does
 * for the default module. Returns LIREX_RC_SUCCESS;
 * LIREX_RC_STREAM_CREATE_FAILED (-7) when its bridge cannot be connected;
 * LIREX_RC_NO_TOF_PIPELINE (-5) without a pipeline;
 * LIREX_RC_NOT_CONNECTED (-10) for a closed or unknown module; other
 * results as Lirex_TofStartStreaming. */
LIREX_API LIREX_RC Lirex_ModuleStartStreaming(Lirex_Module* module, uint32_t preset);
/* Stops the module's stream. Returns LIREX_RC_SUCCESS;
 * LIREX_RC_NO_TOF_PIPELINE (-5); LIREX_RC_NOT_CONNECTED (-10) for a closed
 * or unknown module; other results as Lirex_TofStopStreaming. */
LIREX_API LIREX_RC Lirex_ModuleStopStreaming(Lirex_Module* module);
/* As Lirex_AcquireFrame, from the module's stream. Returns
 * LIREX_RC_SUCCESS and *frame set; LIREX_RC_INVALID_ARG (-6) for a null
 * frame; LIREX_RC_TIMEOUT (-4) when no frame came in time;
 * LIREX_RC_NOT_INITIALIZED (3) when its stream is not connected;
 * LIREX_RC_NO_TOF_PIPELINE (-5); LIREX_RC_NOT_CONNECTED (-10) for a closed
 * or unknown module, and when the module is closed during the wait. */
LIREX_API LIREX_RC Lirex_ModuleAcquireFrame(Lirex_Module* module, uint32_t timeoutMs, Lirex_Frame** frame);
/* The module's layout, as Lirex_GetPulsingInfo gives the default module's.
 * Returns LIREX_RC_SUCCESS; LIREX_RC_INVALID_ARG (-6) for a null info;
 * LIREX_RC_NO_TOF_PIPELINE (-5); LIREX_RC_NOT_CONNECTED (-10) for a closed
 * or unknown module. */
LIREX_API LIREX_RC Lirex_ModuleGetPulsingInfo(Lirex_Module* module, Lirex_PulsingInfo* info);

/* ---------------------------------------------------------------------
 * Frames. Lirex_AcquireFrame takes the next frame of the stream into an
 * object the caller holds; every view below is computed from that one
 * frame, as often as wanted, without taking another. A frame keeps the
 * layout, data format, geometry and depth correction it was taken with, so
 * its views stay consistent when settings change later. Frames are
 * reference counted and may be used from any thread (views of one frame
 * may run at the same time), and they outlive Lirex_CloseLibrary.
 * ------------------------------------------------------------------- */
/* Lirex_Frame is declared with the modules above. */

typedef struct Lirex_FrameInfo {
    uint64_t sequence;      /* the bridge's frame number since its stream started (V4L2
                               sequence); a gap means frames lost before the host */
    int64_t monotonicNs;    /* capture time (the bridge's buffer time stamp), CLOCK_MONOTONIC, ns */
    int64_t realtimeNs;     /* the same instant on CLOCK_REALTIME */
    uint64_t droppedBefore; /* frames the host queue dropped since the previous frame taken
                               (queue full, passed over by the acquisition exports, or
                               discarded when the stream stopped) */
    uint32_t lines;         /* output lines (image height) */
    uint32_t pulses;        /* output pulses (image width) */
    uint32_t pixels;        /* lines x pulses */
    uint32_t samples;       /* raw samples of the frame (all channels) */
    uint32_t channels;      /* values per pixel in the raw frame: 2, or 4 for data format 5 */
    uint32_t dataFormat;    /* the module's data format, 0..5 */
    uint32_t rawBytes;      /* bytes of the raw frame as the bridge gave it (cut to the
                               stream format's frame size) */
    Lirex_PulsingInfo layout;
    char moduleSerial[128]; /* the serial number of the module the frame came from; for the
                               default module the one its open USB link reports, else the
                               one Lirex_SetUsbSerialNumber chose, else "" */
} Lirex_FrameInfo;

/* Waits at most timeoutMs for a frame of the stream and takes the oldest
 * one waiting (frames queue in arrival order, at most 8; older ones are
 * dropped and counted in droppedBefore). connectionHandle picks the
 * module: a module's connection handle (Lirex_ModuleConnection) takes from
 * that module's stream; null, the library handle or a connection of the
 * connection functions from the default module's. 0 and *frame set,
 * holding one reference; -6 for a null frame pointer; -4 when no frame came
 * in time; -13 (LIREX_RC_END_OF_STREAM) when the stream plays a recording
 * that has delivered its last frame and none waits (at once, without the
 * timeout); 3 when the stream is not connected; -5 without a pipeline; -10
 * for a closed or unknown connection handle, and when the library (or the
 * module) closes during the wait. *frame is null on every result but 0. */
LIREX_API LIREX_RC Lirex_AcquireFrame(void* connectionHandle, uint32_t timeoutMs, Lirex_Frame** frame);
/* Adds a reference. -6 for null. */
LIREX_API LIREX_RC Lirex_RetainFrame(Lirex_Frame* frame);
/* Drops one reference; the last one frees the frame. Null is accepted. */
LIREX_API LIREX_RC Lirex_ReleaseFrame(Lirex_Frame* frame);
LIREX_API LIREX_RC Lirex_FrameGetInfo(const Lirex_Frame* frame, Lirex_FrameInfo* info);
/* The raw bytes as the bridge delivered them; valid while the frame is held. */
LIREX_API LIREX_RC Lirex_FrameGetRaw(const Lirex_Frame* frame, const uint8_t** data, size_t* size);
/* The views. capacity counts elements of the output (values, pixels,
 * bytes, points as stated); too small a capacity or a null pointer gives
 * -6 and writes nothing. Each gives exactly what the acquisition export
 * named would give for this frame with the settings the frame was taken
 * with, the depth correction of Lirex_SetAcquisitionDepthCorrection
 * included. */
/* Raw samples widened to 32 bits (samples values), as Lirex_AcquireTofFrameRaw. */
LIREX_API LIREX_RC Lirex_FrameGetRawSamples(const Lirex_Frame* frame, uint32_t* out, size_t capacity);
/* Channel planes (samples values). interleave != 0: as Lirex_AcquireTofFrames,
 * in output order (folded on the host when host interleaving was on, as the
 * module sent them otherwise); 0: raw order, as Lirex_AcquireTofFrameNoInterleave. */
LIREX_API LIREX_RC Lirex_FrameGetPlanes(const Lirex_Frame* frame, int32_t interleave, uint32_t* out,
                                        size_t capacity);
/* The two 16-bit images (pixels each), as Lirex_TofGetFrame. */
LIREX_API LIREX_RC Lirex_FrameGetImages(const Lirex_Frame* frame, uint16_t* first, uint16_t* second,
                                        size_t capacity);
/* The point record of Lirex_AcquireTofFramePcd (capacity in bytes:
 * 320 + 16 x pixels). 12 for data formats 3 to 5. */
LIREX_API LIREX_RC Lirex_FrameGetPointRecord(const Lirex_Frame* frame, void* buffer, size_t capacity);
/* Metric points: 4 floats per pixel (x, y, z in metres, intensity),
 * organised lines x pulses, row-major, pixel (line i, pulse j) at point
 * i x pulses + j, the places of the point record. capacity in points.
 * 12 for data formats 3 to 5.
 *
 * They are the point record's numbers in metres, not truncated, from the
 * same geometry and depth correction: x is the pulse's x (positive toward
 * pulse 0, 0 at the middle of the line), y the line's y (growing with the
 * line), z = (1 - range / reference distance) x 221.81 (after the clamp),
 * positive toward the module, 0 on the reference plane. The frame is
 * right-handed (z = x cross y) with its origin where the module's
 * perpendicular meets the reference plane, 199.17 units from the module;
 * docs/coordinates.md has a picture. Intensity is the point record's
 * intensity (value x 1000 / 600) before truncation.
 *
 * The module states no unit for its numbers; they share one (a range equal
 * to the reference distance gives z = 0, and the clamp reaches 100 units
 * past it), and it is taken as the millimetre, the convention for 16-bit
 * time-of-flight range counts.
 *
 * x, y and z are NaN where the pixel has no valid range: the module sent a
 * range of 0 (no measurement), the depth correction left it at or below 0,
 * or the geometry has no reference distance for the pixel. */
LIREX_API LIREX_RC Lirex_FrameGetPoints(const Lirex_Frame* frame, float* xyzi, size_t capacity);

/* ---------------------------------------------------------------------
 * Playback. Lirex_OpenPlayback makes a recording (an MCAP file written by
 * "lirexctl record") the library's video bridge: the pipeline takes over
 * the recording's calibration block, pulsing configuration, data format
 * and host-interleave setting, a stream already connected is disconnected,
 * and the next Lirex_EnableFrameCapture or Lirex_TofStartStreaming
 * connects to the recording, which lists the recorded stream formats and
 * delivers the recorded frames byte for byte through the same frame queue
 * and conversions as a live module. A stream restart (a format selection)
 * goes on where the replay stood. One playback at a time; the control link
 * is not involved (device commands still go to a module, if any). No
 * module and no virtual module are needed. A playback lasts until
 * Lirex_ClosePlayback, across Lirex_CloseLibrary and a new open. The
 * pipeline takes the settings the recording started with and the layout
 * and data format its frames were recorded in; a recording whose layout
 * or data format changes part-way is refused (-1). A frame whose size does
 * not match its layout, or that of the selected stream format, is never
 * delivered; nor is a frame recorded twice. Damaged parts of the file are
 * stepped over and the frames after them play (Lirex_GetPlaybackDamage).
 * Once a playback that does not loop has delivered its last frame,
 * Lirex_AcquireFrame returns LIREX_RC_END_OF_STREAM.
 * ------------------------------------------------------------------- */
enum {
    /* Frames at the recorded intervals unless this flag is given; with it,
     * each frame goes out as soon as fewer than two wait in the frame
     * queue, so an application that keeps taking frames loses none. */
    LIREX_PLAYBACK_FAST = 1,
    /* After the last frame start again at the first. */
    LIREX_PLAYBACK_LOOP = 2
};

typedef struct Lirex_PlaybackInfo {
    uint64_t frames;    /* raw frames one pass delivers (whole, each once, in the played layout) */
    uint64_t delivered; /* frames handed to the frame queue so far */
    uint64_t passes;    /* passes through the recording completed */
    int64_t durationNs; /* capture time from the first played frame to the last */
    uint32_t finished;  /* 1 once the last frame is out and the playback does not loop */
    uint32_t cut;       /* 1 when the file was cut off while being written */
    uint32_t damaged;   /* 1 when any part of the file was stepped over or a frame held back
                           (Lirex_GetPlaybackDamage tells what) */
} Lirex_PlaybackInfo;

/* What a playback steps over, surveyed over the whole file when it opens
 * (unfitFrames counts as the frames play). */
typedef struct Lirex_PlaybackDamage {
    uint64_t damagedParts;    /* chunks or records that cannot be read (CRC, decompression, length) */
    uint64_t lostFrames;      /* frames in them, as the file's message indexes tell */
    uint64_t lostUnknown;     /* damaged parts whose frame count is not known */
    uint64_t duplicateFrames; /* frames recorded more than once, delivered once */
    uint64_t badFrames;       /* frames that do not decode or whose size does not match their layout */
    uint64_t unfitFrames;     /* frames held back: the selected stream format carries another size */
    uint32_t settingsLost;    /* 1 when no settings message can be read: the layout comes from the
                                 frames, the calibration is the library's own */
    uint32_t reserved;
} Lirex_PlaybackDamage;

/* Opens the recording at path for playback (flags: LIREX_PLAYBACK_*) and
 * writes its handle. 0; 3 library not open; -5 without a pipeline; -6 bad
 * argument or a recorded layout the pipeline refuses; -9 a playback is
 * already open; -1 the file cannot be read, holds no frames of this
 * system or changes its layout part-way. Blocks while the whole file is
 * surveyed (every chunk read once, for the damage it holds). */
LIREX_API LIREX_RC Lirex_OpenPlayback(void* libHandle, const char* path, uint32_t flags, void** playbackHandle);
LIREX_API LIREX_RC Lirex_GetPlaybackInfo(void* playbackHandle, Lirex_PlaybackInfo* info);
/* 0; -6 null; -10 not the open playback. */
LIREX_API LIREX_RC Lirex_GetPlaybackDamage(void* playbackHandle, Lirex_PlaybackDamage* damage);
/* Disconnects a stream that plays the recording and restores the video
 * bridge in use before. 0; -6 null; -10 not the open playback. */
LIREX_API LIREX_RC Lirex_ClosePlayback(void* playbackHandle);

/* ---------------------------------------------------------------------
 * Device events: the module's USB faces arriving and leaving (plugged in,
 * unplugged, or re-enumerated). Independent of Lirex_OpenLibrary.
 * ------------------------------------------------------------------- */
enum {
    LIREX_FACE_USB_BULK = 1,     /* control link, bulk interface */
    LIREX_FACE_USB_HID = 2,      /* control link, HID interface */
    LIREX_FACE_VIDEO_BRIDGE = 3  /* the USB video bridge */
};
typedef struct Lirex_DeviceEvent {
    int32_t arrived;     /* 1 arrived, 0 left */
    int32_t face;        /* LIREX_FACE_* */
    const char* node;    /* usbfs node, e.g. "/dev/bus/usb/001/004" (may be empty) */
    const char* sysPath; /* sysfs folder of the USB device */
    const char* serialNumber; /* the module's USB serial number string; "" when the device
                                 gives none (a leaving device keeps the one it arrived with) */
} Lirex_DeviceEvent;
/* Called on the library's monitor thread; the record is valid during the
 * call only. The handler may call the library (to reopen a link, say),
 * except Lirex_SetDeviceEventHandler itself. */
typedef void (*Lirex_DeviceEventHandler)(const Lirex_DeviceEvent* event, void* user);
/* Starts watching with handler, or stops with null. Replacing a handler
 * waits until the previous one has returned. 0; -1 when no monitor can be
 * made (no netlink access). */
LIREX_API LIREX_RC Lirex_SetDeviceEventHandler(Lirex_DeviceEventHandler handler, void* user);

#ifdef __cplusplus
}
#endif

#endif /* LIREX_LIREX_H */
