/*
 * Reads the 12-byte header of a calibration block into a summary and puts that into one line of
 * text. A shorter block yields the default summary, which describe reports as having no header.
 */
#include "calibration_block.h"

#include <cstdio>

namespace lirexctl {

namespace {

uint32_t le32(const uint8_t* p)
{
    // Lowest byte first: 08 d7 d1 fe gives 0xfed1d708.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

CalibrationSummary summarise_calibration(const uint8_t* data, size_t size)
{
    CalibrationSummary s;
    if (size < 12)
        return s;
    s.complete_header = true;
    s.signature = le32(data);
    s.version = data[4];
    s.sections = le32(data + 8);
    return s;
}

std::string describe(const CalibrationSummary& s)
{
    if (!s.complete_header)
        return "no header (block shorter than 12 bytes)";
    char buf[128];
    std::snprintf(buf, sizeof buf, "signature %08x (%s), version %u, %u sections", s.signature,
                  s.valid() ? "valid" : "not a calibration block", s.version, s.sections);
    return buf;
}

}  // namespace lirexctl
