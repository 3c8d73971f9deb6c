// The V4L2 capture backend against vivid, the kernel's virtual video
// driver: a real capture node with mmap streaming but no USB parent.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "lirex/toflib.h"
#include "platform/capture_backend.h"

using namespace std::chrono_literals;
using lirex::platform::CaptureDevice;
using lirex::platform::CaptureFormat;
using lirex::platform::VideoDeviceInfo;

namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// Frames the capture thread delivered: their sizes and whether any byte was
// set (vivid draws a test pattern, never an all-zero frame).
class FrameCounter {
public:
    lirex::platform::FrameSink sink() {
        return [this](const uint8_t* data, int32_t length, const lirex::platform::FrameStamp& stamp) {
            bool drawn = std::any_of(data, data + length, [](uint8_t b) { return b != 0; });
            std::lock_guard lock(m_mutex);
            m_lengths.push_back(length);
            m_stamps.push_back(stamp);
            m_blank += drawn ? 0 : 1;
            m_changed.notify_all();
        };
    }
    bool waitFor(size_t count, std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_lengths.size() >= count; });
    }
    std::vector<int32_t> lengths() {
        std::lock_guard lock(m_mutex);
        return m_lengths;
    }
    std::vector<lirex::platform::FrameStamp> stamps() {
        std::lock_guard lock(m_mutex);
        return m_stamps;
    }
    int blank() {
        std::lock_guard lock(m_mutex);
        return m_blank;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_lengths.clear();
        m_stamps.clear();
        m_blank = 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int32_t> m_lengths;
    std::vector<lirex::platform::FrameStamp> m_stamps;
    int m_blank = 0;
};

int openDescriptors() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

int videoMappings() {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) count += line.find("/dev/video") != std::string::npos;
    return count;
}

class VividCapture : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<VideoDeviceInfo> devices;
        ASSERT_EQ(lirex::platform::v4l2_capture_backend().list_devices(devices), 0);
        auto it = std::find_if(devices.begin(), devices.end(),
                               [](const VideoDeviceInfo& d) { return d.path == "/dev/video0"; });
        ASSERT_NE(it, devices.end()) << "vivid's node is not listed";
        m_info = *it;
    }

    std::unique_ptr<CaptureDevice> open() {
        int error = 0;
        auto device = lirex::platform::v4l2_capture_backend().open(m_info, &error);
        EXPECT_TRUE(device) << "open failed: " << error;
        return device;
    }

    // The fastest listed interval for one fourcc and size.
    static const CaptureFormat* pick(const std::vector<CaptureFormat>& formats, uint32_t code,
                                     uint32_t width, uint32_t height) {
        const CaptureFormat* best = nullptr;
        for (const auto& f : formats) {
            if (lirex::platform::guid_first_field(f.subtype) != code || f.width != width ||
                f.height != height)
                continue;
            if (!best || (f.interval_100ns != 0 && f.interval_100ns < best->interval_100ns)) best = &f;
        }
        return best;
    }

    VideoDeviceInfo m_info;
};

TEST_F(VividCapture, ListsTheNodeWithoutUsbIdsAndItsFormats) {
    // No USB parent: the display name is the node alone, so the bridge
    // match ("vid_04b4&pid_00c3") can never pick vivid.
    EXPECT_EQ(m_info.display_name, "/dev/video0");
    auto device = open();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->check_capture(), 0);
    std::vector<CaptureFormat> formats;
    ASSERT_EQ(device->list_formats(formats), 0);
    const CaptureFormat* yuyv = pick(formats, fourcc('Y', 'U', 'Y', 'V'), 640, 480);
    ASSERT_NE(yuyv, nullptr) << formats.size() << " formats, no YUYV 640x480";
    EXPECT_EQ(yuyv->bits_per_pixel, 16u);
    EXPECT_TRUE(yuyv->plain_video);
    EXPECT_GT(yuyv->interval_100ns, 0u);
    const CaptureFormat* rgb = pick(formats, fourcc('R', 'G', 'B', '3'), 320, 180);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->bits_per_pixel, 24u);
    // The media subtype carries the fourcc in its first field and the
    // fixed tail of FOURCC subtypes.
    const lirex::platform::Guid tail = lirex::platform::fourcc_subtype(0);
    EXPECT_TRUE(std::equal(yuyv->subtype.begin() + 4, yuyv->subtype.end(), tail.begin() + 4));
}

TEST_F(VividCapture, StreamsStopsRestartsAndLeavesNothingBehind) {
    const int descriptorsBefore = openDescriptors();
    ASSERT_EQ(videoMappings(), 0);
    {
        auto device = open();
        ASSERT_TRUE(device);
        std::vector<CaptureFormat> formats;
        ASSERT_EQ(device->list_formats(formats), 0);
        const CaptureFormat* yuyv = pick(formats, fourcc('Y', 'U', 'Y', 'V'), 640, 480);
        const CaptureFormat* rgb = pick(formats, fourcc('R', 'G', 'B', '3'), 320, 180);
        ASSERT_TRUE(yuyv && rgb);

        FrameCounter frames;
        ASSERT_EQ(device->set_format(*yuyv), 0);
        ASSERT_EQ(device->start_streaming(frames.sink()), 0);
        ASSERT_TRUE(frames.waitFor(30, 30s)) << frames.lengths().size() << " frames";
        EXPECT_GT(videoMappings(), 0) << "streaming without mmap buffers";
        // Busy while streaming: the format stays as it is.
        EXPECT_NE(device->set_format(*rgb), 0);
        ASSERT_EQ(device->stop_streaming(), 0);
        const size_t stopped = frames.lengths().size();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(frames.lengths().size(), stopped) << "frames after stop_streaming";
        for (int32_t length : frames.lengths()) ASSERT_EQ(length, 640 * 480 * 2);
        EXPECT_EQ(frames.blank(), 0);
        // The driver's sequence and monotonic buffer time reach the sink:
        // both grow frame by frame, and the time is a recent one.
        const auto stamps = frames.stamps();
        for (size_t i = 1; i < stamps.size(); ++i) {
            ASSERT_GT(stamps[i].sequence, stamps[i - 1].sequence) << i;
            ASSERT_GT(stamps[i].monotonic_ns, stamps[i - 1].monotonic_ns) << i;
        }
        const int64_t now = lirex::platform::monotonic_now_ns();
        EXPECT_LT(now - stamps.back().monotonic_ns, 30'000'000'000) << "not a CLOCK_MONOTONIC time";
        EXPECT_GE(now, stamps.back().monotonic_ns);
        EXPECT_EQ(device->stop_streaming(), 0) << "a second stop";

        // Restart with another format: every frame has the new size.
        frames.clear();
        ASSERT_EQ(device->set_format(*rgb), 0);
        ASSERT_EQ(device->start_streaming(frames.sink()), 0);
        ASSERT_TRUE(frames.waitFor(10, 30s));
        ASSERT_EQ(device->stop_streaming(), 0);
        for (int32_t length : frames.lengths()) ASSERT_EQ(length, 320 * 180 * 3);

        // Once more with the first format, and destroy while streaming.
        frames.clear();
        ASSERT_EQ(device->set_format(*yuyv), 0);
        ASSERT_EQ(device->start_streaming(frames.sink()), 0);
        ASSERT_TRUE(frames.waitFor(3, 30s));
    }
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    EXPECT_EQ(videoMappings(), 0);
}

TEST_F(VividCapture, ToflibConnectStopsAtTheBridgeMatch) {
    // vivid is a capture device, but not the module's bridge: connect must
    // fail at the device search and build no graph on it.
    const int descriptorsBefore = openDescriptors();
    toflib_context* ctx = nullptr;
    ASSERT_EQ(toflib_create(&ctx), 0);
    int32_t type = -7;
    testing::internal::CaptureStdout();
    const int32_t rc = toflib_connect(ctx, &type);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(type, -7) << "the type is written only on success";
    EXPECT_NE(out.find("<ERROR> DSCapture::Init() line == 211, Error code = 0x80070006. \n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Found CX3 Device"), std::string::npos) << out;
    EXPECT_EQ(toflib_disconnect(ctx), 1) << "never connected";
    EXPECT_EQ(toflib_destroy(ctx), 0);
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    EXPECT_EQ(videoMappings(), 0);
}

}  // namespace
