/*
 * Checks the files the tool writes, from their bytes up to how they appear in a folder. Point
 * cloud headers are compared as text, and PNG images are encoded and then read back with libpng.
 * The atomic file tests work in a temporary folder and look at which names exist before and after
 * a commit. The last test reads the header of a calibration block. Failures are expected as
 * FileError or FileFormatError.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "calibration_block.h"
#include "files/atomic_file.h"
#include "files/file_error.h"
#include "files/png_files.h"
#include "files/point_cloud_files.h"

namespace lirexctl {
namespace {

namespace fs = std::filesystem;

using lirexctl::test::TempDir;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string,
// which the comparisons with real content then catch.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A record header as the library lays it out: ten 32-byte lines, each text
// zero-terminated.
std::vector<uint8_t> record_with_lines(const std::vector<std::string>& lines)
{
    // Starting from zeros and copying at most 31 characters leaves every 32-byte line with a zero
    // at its end.
    std::vector<uint8_t> record(kRecordHeaderBytes, 0);
    for (size_t i = 0; i < lines.size(); ++i)
        std::memcpy(record.data() + i * kRecordLineBytes, lines[i].data(), std::min<size_t>(lines[i].size(), 31));
    return record;
}

const std::vector<std::string> kLibraryLines = {
    "VERSION .7", "FIELDS x y z intensity", "SIZE 4 4 4 4", "TYPE I I I U", "COUNT 1 1 1 1",
    "WIDTH 86400", "HEIGHT 1", "VIEWPOINT 0 0 0 1 0 0 0", "POINTS 86400", "DATA binary"};

TEST(PcdHeader, LinesBecomeNewlineTerminatedAndCountsFollowThePoints)
{
    auto lines = kLibraryLines;
    lines[5] = "";  // no pulsing configuration applied yet: both count lines empty
    lines[8] = "";
    auto record = record_with_lines(lines);
    // Leftovers of a longer text behind the zero byte must not leak out.
    std::memcpy(record.data() + 3 * kRecordLineBytes + 13, "XYZ", 3);

    // The point count passed in fills both empty lines, giving WIDTH 3 and POINTS 3.
    EXPECT_EQ(pcd_header(record.data(), 3),
              "# .PCD v0.7 - Point Cloud Data file format\n"
              "VERSION .7\nFIELDS x y z intensity\nSIZE 4 4 4 4\nTYPE I I I U\nCOUNT 1 1 1 1\n"
              "WIDTH 3\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 3\nDATA binary\n");
}

TEST(PcdHeader, StaleCountsAreReplacedByTheRealPointCount)
{
    const auto record = record_with_lines(kLibraryLines);  // says 86400
    const std::string header = pcd_header(record.data(), 259200);
    EXPECT_NE(header.find("\nWIDTH 259200\n"), std::string::npos);
    EXPECT_NE(header.find("\nPOINTS 259200\n"), std::string::npos);
    // The old count must be gone altogether, not just joined by the new one.
    EXPECT_EQ(header.find("86400"), std::string::npos);
}

TEST(PcdHeader, RefusesARecordWhoseHeaderIsNotThePcdLayout)
{
    struct Case {
        size_t line;
        std::string text;
    };
    // Each case spoils one line: an empty first line, a key that merely begins with TYPE, a data
    // kind other than binary, and a line without its key.
    for (const Case& c : std::vector<Case>{{0, ""}, {3, "TYPES I I I U"}, {9, "DATA ascii"}, {1, "x y z"}}) {
        auto lines = kLibraryLines;
        lines[c.line] = c.text;
        const auto record = record_with_lines(lines);
        EXPECT_THROW(pcd_header(record.data(), 1), FileFormatError) << "line " << c.line << " '" << c.text << "'";
    }
}

TEST(PlyHeader, DescribesTheSixteenBytePoints)
{
    // Four 4-byte properties make up the 16 bytes of a point, in the order x, y, z, intensity.
    EXPECT_EQ(ply_header(7),
              "ply\nformat binary_little_endian 1.0\ncomment lirex point cloud\nelement vertex 7\n"
              "property int x\nproperty int y\nproperty int z\nproperty uint intensity\nend_header\n");
}

struct DecodedPng {
    uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = 0;
    std::vector<uint8_t> rows;  // as stored: 16-bit samples big-endian
};

// Reads the image back without any conversion, so the tests see the stored bit depth, colour type
// and sample bytes. No libpng transformations may be switched on here: a byte swap, for one, would
// hide a wrong byte order in the encoder.
DecodedPng decode(const std::vector<uint8_t>& bytes)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    DecodedPng out;
    // The simplified reader gives the header; the rows come from the classic
    // reader so 16-bit samples are seen exactly as stored.
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    png_image_free(&image);

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Keeps the read position between the calls libpng makes for more bytes; the callback gets it
    // back through png_get_io_ptr.
    struct Reader {
        const std::vector<uint8_t>* bytes;
        size_t at;
    } reader{&bytes, 0};
    png_set_read_fn(png, &reader, [](png_structp p, png_bytep data, png_size_t n) {
        auto* r = static_cast<Reader*>(png_get_io_ptr(p));
        std::memcpy(data, r->bytes->data() + r->at, n);
        r->at += n;
    });
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    out.colour_type = png_get_color_type(png, info);
    // Taken from libpng, so it fits both formats: a row of three 16-bit grey pixels has 6 bytes,
    // and a row of two RGB pixels also has 6.
    const size_t row_bytes = png_get_rowbytes(png, info);
    out.rows.resize(row_bytes * out.height);
    for (uint32_t y = 0; y < out.height; ++y)
        png_read_row(png, out.rows.data() + y * row_bytes, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

TEST(Png, GreyImageKeepsEverySixteenBitValue)
{
    // 255 and 256 lie on either side of the byte border, so a lost or swapped byte shows: 256 is
    // stored as 1, 0.
    const std::vector<uint16_t> pixels = {0, 1, 255, 256, 4095, 65535};  // 3 x 2
    const auto decoded = decode(encode_png_gray16(3, 2, pixels.data()));
    EXPECT_EQ(decoded.width, 3u);
    EXPECT_EQ(decoded.height, 2u);
    EXPECT_EQ(decoded.bit_depth, 16);
    EXPECT_EQ(decoded.colour_type, PNG_COLOR_TYPE_GRAY);
    // Checked before the loop reads it: 3 x 2 pixels of two bytes make 12.
    ASSERT_EQ(decoded.rows.size(), 12u);
    for (size_t i = 0; i < pixels.size(); ++i)
        EXPECT_EQ((decoded.rows[2 * i] << 8) | decoded.rows[2 * i + 1], pixels[i]) << "pixel " << i;
}

TEST(Png, PreviewIsEightBitColourWithNoReturnBlack)
{
    const std::vector<uint16_t> values = {0, 1000, 2000, 3000};
    // Three bytes come out for each value, so pixel i starts at 3 * i. The value 0 means no return
    // and is painted black.
    const auto rgb = colour_map_preview(values.data(), values.size());
    ASSERT_EQ(rgb.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 3), (std::vector<uint8_t>{0, 0, 0}));
    // Near is blue, far is red.
    EXPECT_GT(rgb[3 + 2], rgb[3 + 0]);
    // Bytes 9 to 11 are the fourth pixel, value 3000; its red has to exceed its blue.
    EXPECT_GT(rgb[9 + 0], rgb[9 + 2]);
    const auto decoded = decode(encode_png_rgb8(2, 2, rgb.data()));
    EXPECT_EQ(decoded.bit_depth, 8);
    EXPECT_EQ(decoded.colour_type, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(decoded.rows, rgb);
}

TEST(Png, RefusesAnEmptyImage)
{
    const uint16_t pixel = 0;
    // The pixel pointer is valid, so it is the width of 0 that is refused.
    EXPECT_THROW(encode_png_gray16(0, 1, &pixel), FileError);
}

TEST(AtomicFile, AppearsOnlyOnCommitAndLeavesNoTemporary)
{
    TempDir dir;
    const std::string path = dir.path() + "/cloud.pcd";
    {
        AtomicFile file(path);
        file.write("first");
        // The content has been written, yet nothing may show under the final name before commit().
        EXPECT_FALSE(fs::exists(path));
        file.commit();
    }
    EXPECT_EQ(slurp(path), "first");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"cloud.pcd"});
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_read, fs::perms::owner_read);

    // An abandoned rewrite keeps the old file and removes its temporary.
    {
        // Leaves the scope without commit(), so the destructor has to drop the new content.
        AtomicFile file(path);
        file.write("second, never finished");
    }
    EXPECT_EQ(slurp(path), "first");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"cloud.pcd"});
}

// Files committed for later durability are complete under their names at
// once; making them durable names the first file that is not there.
TEST(AtomicFile, LaterDurabilityCompletesNowAndSyncsTogether)
{
    TempDir dir;
    const std::string a = dir.path() + "/a.raw", b = dir.path() + "/b.raw";
    write_file_atomically(a, "one", 3, Durability::Later);
    write_file_atomically(b, "two", 3, Durability::Later);
    EXPECT_EQ(slurp(a), "one");
    EXPECT_EQ(dir.entries().size(), 2u);
    // Both files are already complete under their names; this call only adds the guarantee that
    // they last.
    EXPECT_NO_THROW(make_durable({a, b}));
    try {
        // The missing file stands between two good ones, so the error has to pick out the right
        // name.
        make_durable({a, dir.path() + "/gone.raw", b});
        FAIL() << "no error";
    } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("gone.raw: No such file"), std::string::npos) << e.what();
    }
}

TEST(AtomicFile, MissingOrReadOnlyFolderFailsBeforeAnythingIsWritten)
{
    TempDir dir;
    // The constructor itself has to throw: a folder that cannot take the file is found out before
    // there is any content to lose.
    EXPECT_THROW(AtomicFile(dir.path() + "/missing/cloud.pcd"), FileError);
    if (geteuid() != 0) {  // root writes into read-only folders
        const std::string ro = dir.path() + "/ro";
        fs::create_directory(ro);
        chmod(ro.c_str(), 0555);
        EXPECT_THROW(AtomicFile(ro + "/cloud.pcd"), FileError);
        chmod(ro.c_str(), 0755);
    }
    try {
        AtomicFile file(dir.path() + "/missing/x.png");
        FAIL() << "no error";
    } catch (const FileError& e) {
        // The message has to contain the path the caller asked for, so that the user can tell
        // which file failed.
        EXPECT_NE(std::string(e.what()).find("missing/x.png"), std::string::npos) << e.what();
    }
}

TEST(CalibrationSummary, ReadsTheHeaderFieldsLittleEndian)
{
    // Twelve bytes in three little-endian fields: the signature at 0, the version at 4 and the
    // section count at 8. Reading the signature from its last byte to its first gives fed1d708, as
    // in the text below.
    std::vector<uint8_t> block = {0x08, 0xD7, 0xD1, 0xFE, 2, 0, 0, 0, 3, 0, 0, 0};
    auto s = summarise_calibration(block.data(), block.size());
    EXPECT_TRUE(s.valid());
    EXPECT_EQ(s.signature, 0xFED1D708u);
    EXPECT_EQ(s.version, 2);
    EXPECT_EQ(s.sections, 3u);
    EXPECT_EQ(describe(s), "signature fed1d708 (valid), version 2, 3 sections");

    block[4] = 3;  // versions above 2 are not read by the library
    EXPECT_FALSE(summarise_calibration(block.data(), block.size()).valid());
    // One byte short of the 12-byte header, which is reported through complete_header and not by
    // an exception.
    EXPECT_FALSE(summarise_calibration(block.data(), 11).complete_header);
}

}  // namespace
}  // namespace lirexctl
