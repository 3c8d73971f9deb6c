/* Opens the library, reads a setting over USB, takes one frame and closes.
 * Run with --virtual to use the virtual module built into the library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lirex/lirex.h>
#include <lirex/lirex_sim.h>

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "--virtual") == 0)
        LirexSim_Install(); /* before the library opens */
    /* The library writes every line by default, command and reply dumps
     * included; warnings and errors are what this program wants to see.
     * LIREX_LOG_LEVEL=PAYLOAD (or any level) brings the rest back. */
    if (getenv("LIREX_LOG_LEVEL") == NULL)
        Lirex_SetLogLevel(LIREX_LOG_WARNING);

    void* lib = NULL;
    void* link = NULL;
    LIREX_RC rc = Lirex_OpenLibrary(&lib);
    if (rc != LIREX_RC_SUCCESS) {
        fprintf(stderr, "Lirex_OpenLibrary: %d\n", rc);
        return 1;
    }
    Lirex_USBInfo usb = {4, "example"};
    rc = Lirex_OpenConnectionUsb(lib, usb, &link);
    uint32_t format = 0;
    if (rc == LIREX_RC_SUCCESS)
        rc = Lirex_GetTofDataFormat(link, &format, 0); /* about one second */
    if (rc == LIREX_RC_SUCCESS)
        rc = Lirex_TofStartStreaming(20); /* 4 x 120 pulses */

    Lirex_PulsingInfo layout;
    if (rc == LIREX_RC_SUCCESS)
        rc = Lirex_GetPulsingInfo(&layout);
    if (rc == LIREX_RC_SUCCESS) {
        const size_t pixels = (size_t)layout.pulsesEffective * layout.linesEffective;
        uint16_t* depth = calloc(pixels, sizeof *depth);
        uint16_t* intensity = calloc(pixels, sizeof *intensity);
        rc = depth && intensity ? Lirex_TofGetFrame(depth, intensity) : LIREX_RC_FAILURE;
        if (rc == LIREX_RC_SUCCESS)
            fprintf(stderr, "example: data format %u, frame %u x %u, centre range %u\n", format,
                    layout.pulsesEffective, layout.linesEffective, depth[pixels / 2]);
        free(depth);
        free(intensity);
        Lirex_TofStopStreaming();
    }
    if (rc != LIREX_RC_SUCCESS)
        fprintf(stderr, "example: failed with %d\n", rc);
    if (link != NULL)
        Lirex_CloseConnection(link);
    Lirex_CloseLibrary(lib);
    return rc == LIREX_RC_SUCCESS ? 0 : 1;
}
