/*
 * Builds the text headers that go in front of binary point data in PCD and PLY files. One pair of
 * functions describes the library's integer record, the other the metric float cloud, whose header
 * texts are fixed but for the image size. Only pcd_header reads the record: it splits the header
 * into lines, checks them and puts in the real point count. The functions return text alone, so
 * the caller appends exactly as many points as it passed in.
 */
#include "point_cloud_files.h"

#include <array>
#include <cstring>

namespace lirexctl {

namespace {

// The position is the line's index in the record, so the order must stay; kWidthLine and
// kPointsLine point into the same order.
constexpr std::array<const char*, kRecordLines> kKeywords = {
    "VERSION", "FIELDS", "SIZE", "TYPE", "COUNT", "WIDTH", "HEIGHT", "VIEWPOINT", "POINTS", "DATA"};
constexpr size_t kWidthLine = 5;
constexpr size_t kPointsLine = 8;

// The character after the keyword must be a space or the end: "SIZE 4 4 4 4" and a bare "SIZE"
// match SIZE, "SIZES 4" does not.
bool starts_with_keyword(const std::string& line, const char* keyword)
{
    const size_t n = std::strlen(keyword);
    return line.compare(0, n, keyword) == 0 && (line.size() == n || line[n] == ' ');
}

}  // namespace

std::vector<std::string> record_header_lines(const uint8_t* record)
{
    std::vector<std::string> lines;
    lines.reserve(kRecordLines);
    for (size_t i = 0; i < kRecordLines; ++i) {
        const char* line = reinterpret_cast<const char*>(record + i * kRecordLineBytes);
        // A line that fills all 32 bytes has no zero; the bound keeps the read inside its own
        // slot.
        lines.emplace_back(line, strnlen(line, kRecordLineBytes));
    }
    return lines;
}

std::string pcd_header(const uint8_t* record, size_t points)
{
    const auto lines = record_header_lines(record);
    std::string header = "# .PCD v0.7 - Point Cloud Data file format\n";
    for (size_t i = 0; i < kRecordLines; ++i) {
        // These two lines are replaced without looking at the record's text, so an empty one
        // raises no error.
        if (i == kWidthLine || i == kPointsLine) {
            header += std::string(kKeywords[i]) + ' ' + std::to_string(points) + '\n';
            continue;
        }
        if (!starts_with_keyword(lines[i], kKeywords[i]))
            throw FileFormatError("point-cloud header line " + std::to_string(i) + " is \"" + lines[i] +
                                  "\", expected " + kKeywords[i]);
        header += lines[i] + '\n';
    }
    // The loop checked only the keyword, so "DATA ascii" gets this far; the data that follows is
    // binary and needs the whole line to match.
    if (lines[9] != "DATA binary")
        throw FileFormatError("point-cloud header says \"" + lines[9] + "\", expected \"DATA binary\"");
    return header;
}

std::string ply_header(size_t points)
{
    // Four 4-byte properties make up the 16 bytes of kRecordPointBytes; their order is the order
    // in the record.
    return "ply\n"
           "format binary_little_endian 1.0\n"
           "comment lirex point cloud\n"
           "element vertex " +
           std::to_string(points) +
           "\n"
           "property int x\n"
           "property int y\n"
           "property int z\n"
           "property uint intensity\n"
           "end_header\n";
}

std::string metric_pcd_header(uint32_t width, uint32_t height)
{
    // Widened before multiplying: 70000 x 70000 is 4900000000, which would wrap in 32 bits.
    const std::string points = std::to_string(uint64_t{width} * height);
    return "# .PCD v0.7 - Point Cloud Data file format\n"
           "VERSION 0.7\n"
           "FIELDS x y z intensity\n"
           "SIZE 4 4 4 4\n"
           "TYPE F F F F\n"
           "COUNT 1 1 1 1\n"
           "WIDTH " + std::to_string(width) + "\n"
           "HEIGHT " + std::to_string(height) + "\n"
           "VIEWPOINT 0 0 0 1 0 0 0\n"
           "POINTS " + points + "\n"
           "DATA binary\n";
}

std::string metric_ply_header(uint32_t width, uint32_t height)
{
    return "ply\n"
           "format binary_little_endian 1.0\n"
           "comment lirex organised point cloud: x, y, z in metres, NaN where a pixel has no range\n"
           "obj_info width " + std::to_string(width) + "\n"
           "obj_info height " + std::to_string(height) + "\n"
           "element vertex " + std::to_string(uint64_t{width} * height) + "\n"
           "property float x\n"
           "property float y\n"
           "property float z\n"
           "property float intensity\n"
           "end_header\n";
}

}  // namespace lirexctl
