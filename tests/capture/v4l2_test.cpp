/*
 * Checks how video devices are recognised: sysfs text attributes, device node names and USB Video
 * Class descriptors are parsed, and the real capture backend is asked for devices. The parser
 * tests read their input through two small helpers from a fixture directory fixed at build time,
 * so they need no hardware. The backend test depends on the machine instead and skips itself when
 * a video device is listed. Refused input shows up as an empty optional or an empty node list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/fake_capture_backend.h"
#include "platform/v4l2/video_sysfs.h"
#include "toflib/DSCapture.h"

namespace {

namespace v4l2 = lirex::platform::v4l2;
using lirex::platform::TopologyNode;

const std::string kFixtures = CAPTURE_FIXTURE_DIR;

std::string read_text(const std::string& path)
{
    // A file that can't be opened yields empty text, which parse_hex_attribute refuses, so a
    // missing fixture fails the comparison rather than reading as zero.
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The hex fixture: bytes as hex pairs, '#' to the end of a line is a comment.
std::vector<uint8_t> read_hex(const std::string& path)
{
    std::ifstream file(path);
    std::vector<uint8_t> bytes;
    std::string line;
    while (std::getline(file, line)) {
        // Without a '#', find returns npos and substr keeps the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        while (words >> word) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
        }
    }
    return bytes;
}

TEST(VideoSysfs, HexAttributes)
{
    const std::string dir = kFixtures + "/sysfs-usb-device";
    EXPECT_EQ(v4l2::parse_hex_attribute(read_text(dir + "/idVendor")), 0x04b4);
    EXPECT_EQ(v4l2::parse_hex_attribute(read_text(dir + "/idProduct")), 0x00c3);
    EXPECT_EQ(v4l2::parse_hex_attribute(read_text(dir + "/1-1:1.0/bInterfaceNumber")), 0);
    // Refused in turn: no digits, a bare newline, five digits, a second newline, a 0x prefix,
    // non-hex letters and a leading space.
    for (const char* bad : {"", "\n", "12345\n", "04b4\n\n", "0x04\n", "zz\n", " 04b4"}) {
        EXPECT_FALSE(v4l2::parse_hex_attribute(bad)) << '"' << bad << '"';
    }
}

TEST(VideoSysfs, DisplayNameMatchesTheBridgeSearchExactly)
{
    const std::string dir = kFixtures + "/sysfs-usb-device";
    const v4l2::UsbIds ids{*v4l2::parse_hex_attribute(read_text(dir + "/idVendor")),
                           *v4l2::parse_hex_attribute(read_text(dir + "/idProduct"))};
    const std::string name = v4l2::video_display_name(ids, "/dev/video0");
    EXPECT_EQ(name, "vid_04b4&pid_00c3 /dev/video0");
    // DSCapture's bridge id text has to occur in the display name, so the lower case and the zero
    // padding to four digits both matter: 0x00EF must give 00ef.
    EXPECT_NE(name.find(krel::toflib::DSCapture::bridge_id_text()), std::string::npos);
    EXPECT_EQ(v4l2::video_display_name(v4l2::UsbIds{0xABCD, 0x00EF}, "/dev/video3"),
              "vid_abcd&pid_00ef /dev/video3");
    EXPECT_EQ(v4l2::video_display_name(std::nullopt, "/dev/video1"), "/dev/video1");
}

TEST(VideoSysfs, NodeNumbers)
{
    EXPECT_EQ(v4l2::video_node_number("video0"), 0u);
    EXPECT_EQ(v4l2::video_node_number("video12"), 12u);
    // The word "video" must be followed by digits up to the end of the name; a missing number, a
    // trailing letter or another prefix gives no number.
    for (const char* bad : {"video", "vbi0", "video1a", "v4l-subdev0", "media0"}) {
        EXPECT_FALSE(v4l2::video_node_number(bad)) << bad;
    }
}

TEST(UvcDescriptors, VideoControlUnitsOfTheNodesInterface)
{
    const std::vector<uint8_t> bytes = read_hex(kFixtures + "/uvc_descriptors.hex");
    // An 18-byte device descriptor is followed by 0xED (237) bytes of configuration. A fixture
    // that failed to load stops here, before anything is indexed.
    ASSERT_EQ(bytes.size(), 18u + 0xEDu);
    const std::vector<TopologyNode> nodes = v4l2::parse_video_control_topology(bytes, 0);
    ASSERT_EQ(nodes.size(), 5u);
    const uint8_t ids[] = {1, 2, 3, 4, 5};
    const uint8_t subtypes[] = {0x02, 0x05, 0x06, 0x06, 0x03};
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].id, ids[i]) << i;
        EXPECT_EQ(nodes[i].subtype, subtypes[i]) << i;
    }
    // Two extension units share subtype 0x06 and differ in their code, so a unit has to be picked
    // by extension_code, not by subtype.
    EXPECT_NE(nodes[2].extension_code, krel::toflib::DSCapture::kExtensionPropertySet);
    EXPECT_EQ(nodes[3].extension_code, krel::toflib::DSCapture::kExtensionPropertySet);

    // The streaming interface and interfaces that are not there have none.
    EXPECT_TRUE(v4l2::parse_video_control_topology(bytes, 1).empty());
    EXPECT_TRUE(v4l2::parse_video_control_topology(bytes, 7).empty());
}

TEST(UvcDescriptors, TruncatedOrMalformedInputEndsTheWalk)
{
    const std::vector<uint8_t> bytes = read_hex(kFixtures + "/uvc_descriptors.hex");
    // Cut inside the second extension unit: the units before it remain.
    const size_t second_xu = 18 + 9 + 8 + 9 + 13 + 18 + 11 + 26;
    // The offset adds up to 112, so the span holds 122 bytes and ends ten bytes into the unit with
    // id 4. Ids 1 to 3 are left.
    auto nodes = v4l2::parse_video_control_topology(
        std::span(bytes.data(), second_xu + 10), 0);
    EXPECT_EQ(nodes.size(), 3u);

    // A zero length would loop for ever; it ends the walk instead.
    std::vector<uint8_t> zero = bytes;
    zero[second_xu] = 0;
    EXPECT_EQ(v4l2::parse_video_control_topology(zero, 0).size(), 3u);

    // An extension unit too short for its GUID is skipped, not read past.
    const std::vector<uint8_t> short_xu = {9, 4, 0, 0, 0, 0x0E, 0x01, 0, 0, 6, 0x24, 0x06, 9, 'K', 'R'};
    // The nine-byte descriptor of interface 0 comes first, so the walk does reach the six-byte
    // unit, which has room for two of the GUID's sixteen bytes.
    EXPECT_TRUE(v4l2::parse_video_control_topology(short_xu, 0).empty());
    EXPECT_TRUE(v4l2::parse_video_control_topology({}, 0).empty());
}

// This machine has no video device: the real backend lists none and the
// capture component fails at point 206 without leaving anything open.
TEST(V4l2Backend, NoVideoDeviceFailsAtPoint206)
{
    std::vector<lirex::platform::VideoDeviceInfo> devices;
    ASSERT_EQ(lirex::platform::v4l2_capture_backend().list_devices(devices), 0);
    if (!devices.empty()) {
        GTEST_SKIP() << "a video device is present: " << devices.front().display_name;
    }
    lirex::platform::select_capture_backend(nullptr);
    krel::toflib::DSCapture capture;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(capture.Init(), krel::toflib::VFW_E_NOT_FOUND);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "<ERROR> DSCapture::Init() line == 206, Error code = 0x80040216. \n");
    EXPECT_FALSE(capture.initialised());

    // Starts at 0, so the -ENOENT below must have been written by open, which reports failure
    // through both the null result and this negative errno value.
    int error = 0;
    EXPECT_EQ(lirex::platform::v4l2_capture_backend().open({"x", "/dev/video-none"}, &error),
              nullptr);
    EXPECT_EQ(error, -ENOENT);
}

}  // namespace
