#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace lirexctl {

// The library's point-cloud record: ten 32-byte header lines, each a
// zero-terminated text (bytes after the zero may hold leftovers of an
// earlier, longer text), then 16 bytes per point: int32 x, y, z and uint32
// intensity, little-endian.
inline constexpr size_t kRecordHeaderBytes = 320;
inline constexpr size_t kRecordLineBytes = 32;
inline constexpr size_t kRecordLines = 10;
inline constexpr size_t kRecordPointBytes = 16;

inline size_t record_bytes(size_t points) { return kRecordHeaderBytes + kRecordPointBytes * points; }

// The header lines of a record, each up to its zero byte.
std::vector<std::string> record_header_lines(const uint8_t* record);

// The text header of a PCD 0.7 file for the record's points. The lines are
// the record's own, newline-terminated; WIDTH and POINTS are written with
// the real point count, because the library leaves those two lines empty
// until a pulsing configuration has been applied and does not rewrite them
// when a stream preset changes the layout. Throws FileFormatError when a
// line does not carry the keyword PCD expects in its place.
std::string pcd_header(const uint8_t* record, size_t points);

// The text header of a binary little-endian PLY file whose vertices are the
// record's 16-byte points (int x, y, z, uint intensity).
std::string ply_header(size_t points);

// The metric organised cloud of Lirex_FrameGetPoints: width x height
// points of float32 x, y, z (metres) and intensity, row-major, NaN x, y, z
// for invalid points. The PCD header says WIDTH and HEIGHT of the image, so
// readers keep the cloud organised; PLY has no such notion, so its header
// carries them as obj_info lines and the vertices keep the image's order.
inline constexpr size_t kMetricPointBytes = 16;
std::string metric_pcd_header(uint32_t width, uint32_t height);
std::string metric_ply_header(uint32_t width, uint32_t height);

class FileFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace lirexctl
