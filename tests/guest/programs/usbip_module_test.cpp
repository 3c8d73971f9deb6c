// The whole virtual module as USB devices of the guest's own kernel through
// vhci_hcd: the library reaches it through libusb/usbfs, hidraw and
// uvcvideo with no seam and no fake in between.
#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/capture_backend.h"
#include "sim/control/virtual_module.h"
#include "sim/video/video_bridge.h"

using namespace std::chrono_literals;
using lirex::platform::CaptureDevice;
using lirex::platform::CaptureFormat;
using lirex::platform::VideoDeviceInfo;

namespace {

// A file that cannot be opened gives an empty string, because getline leaves the line as it was.
// The sysfs scans below rely on this: an entry without the attribute just fails the comparison.
std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether a USB device with the module's vendor and this product is
// enumerated, from sysfs.
bool usb_device_present(const char* product)
{
    // The loop runs over the whole folder, where interface entries such as "1-1:1.0" and the two
    // dot entries also turn up. They have no idVendor file, so they drop out without a special
    // case.
    bool found = false;
    if (DIR* d = opendir("/sys/bus/usb/devices")) {
        while (dirent* e = readdir(d)) {
            const std::string base = std::string("/sys/bus/usb/devices/") + e->d_name;
            // sysfs prints an id as four lower-case hex digits without a prefix, so callers must
            // pass "0003" and not "3" or "0x0003".
            if (read_line(base + "/idVendor") == "04b4" && read_line(base + "/idProduct") == product) {
                found = true;
            }
        }
        closedir(d);
    }
    return found;
}

// Polls the condition every 20 ms. It is tested before the clock, so a condition that already
// holds returns at once even with a zero limit, and a slow condition can run past the limit by the
// length of one call.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit)
{
    // The steady clock keeps the limit right when the guest's wall clock is set during a test.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The bridge node that uvcvideo made for the attached video face.
bool find_bridge(VideoDeviceInfo* info)
{
    // The first matching node wins, and info is left untouched when there is none. With two
    // bridges attached this cannot tell them apart; node_of does that by serial number.
    std::vector<VideoDeviceInfo> devices;
    if (lirex::platform::v4l2_capture_backend().list_devices(devices) != 0) {
        return false;
    }
    for (const auto& d : devices) {
        // rfind with position 0 can match only at the start, so this is a prefix test and whatever
        // follows the ids in the display name does not matter.
        if (d.display_name.rfind("vid_04b4&pid_00c3", 0) == 0) {
            *info = d;
            return true;
        }
    }
    return false;
}

// The kernel's recent messages, for the failure text of a device that did
// not appear.
std::string kernel_log_tail()
{
    std::string text;
    // O_NONBLOCK makes the read fail once the log is used up. Without it the loop would wait there
    // for the next kernel message.
    const int fd = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char record[1024];
    for (;;) {
        // One read of /dev/kmsg returns one record. The last byte of the buffer is held back for
        // the terminator set below.
        const ssize_t n = ::read(fd, record, sizeof record - 1);
        // EPIPE means that the record at this position was overwritten in the ring buffer while
        // the log was being read. The kernel then moves the reader on to a record that still
        // exists, so another read goes on from there.
        if (n < 0 && errno == EPIPE) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        record[n] = '\0';
        // A record has its numeric fields first, then a semicolon, then the text:
        // "6,812,4100200,-;usb 1-1: new device" is cut to "usb 1-1: new device".
        const char* message = std::strchr(record, ';');
        const std::string line = message != nullptr ? message + 1 : record;
        // "rror" matches both "Error" and "error". The filter keeps the failure text to lines that
        // may concern the video device.
        if (line.find("uvc") != std::string::npos || line.find("00c3") != std::string::npos ||
            line.find("rror") != std::string::npos || line.find("Video") != std::string::npos) {
            text += line;
        }
    }
    ::close(fd);
    // The newest messages stand at the end, so a long text loses its beginning.
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// The count includes the descriptor that opendir holds during the scan. It is there in each
// reading, so two results can be compared with each other, but neither is the exact number held
// outside this call.
int open_descriptors()
{
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            // The comparison adds 1 for a numbered entry and 0 for "." and "..".
            count += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return count;
}

// Counts one entry per thread of the whole process, the simulator's own threads included. A
// baseline is therefore comparable only with a reading taken while the same faces are attached.
int thread_count()
{
    int count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            count += e->d_name[0] != '.';
        }
        closedir(d);
    }
    return count;
}

// Descriptors and mappings of video nodes this process holds.
int video_descriptors()
{
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            // readlink writes no terminator, so the zeroed buffer with one byte held back supplies
            // it. The 10 is the length of "/dev/video", which lets any node number match.
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                std::strncmp(target, "/dev/video", 10) == 0) {
                ++count;
            }
        }
        closedir(d);
    }
    return count;
}

// A mapping stays valid after its descriptor is closed, so buffers left behind would not show in
// video_descriptors. Each mapping has its own line in the maps file, with the node's path on it.
int video_mappings()
{
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);) {
        count += line.find("/dev/video") != std::string::npos;
    }
    return count;
}

// Collects the frames a capture device delivers.
class Frames {
public:
    // The returned function holds a pointer to this object. The stream must be stopped before the
    // object goes out of scope, which is why the tests stop first and check afterwards.
    lirex::platform::FrameSink sink()
    {
        return [this](const uint8_t* data, int32_t length, const lirex::platform::FrameStamp&) {
            std::lock_guard lock(mutex_);
            // The bytes are copied inside the callback, so the stored frame does not depend on the
            // capture buffer after the callback returns.
            frames_.emplace_back(data, data + length);
            changed_.notify_all();
        };
    }
    bool wait_for(size_t count, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so frames that came before this call count
        // too. count is a total of the frames held, not a number of further ones.
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }
    std::vector<std::vector<uint8_t>> take()
    {
        std::lock_guard lock(mutex_);
        // Moving the vector into the result leaves the member empty, so a later wait_for counts
        // from zero again.
        return std::move(frames_);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<uint8_t>> frames_;
};

// One frame of a format straight from the virtual bridge, for comparison.
std::vector<uint8_t> scene_frame(const CaptureFormat& format)
{
    // This backend runs inside the test process and does not pass through uvcvideo, which makes
    // its frame an independent reference for what the kernel's node delivers.
    auto& backend = lirex::sim::video_bridge_backend();
    std::vector<VideoDeviceInfo> devices;
    EXPECT_EQ(backend.list_devices(devices), 0);
    int error = 0;
    auto device = backend.open(devices.at(0), &error);
    EXPECT_NE(device, nullptr);
    std::vector<CaptureFormat> formats;
    device->list_formats(formats);
    for (const auto& f : formats) {
        // The caller's format may come from the other backend's list, so the matching entry is
        // looked up here by width and height and that entry is what gets set.
        if (f.width == format.width && f.height == format.height) {
            device->set_format(f);
        }
    }
    Frames frames;
    device->start_streaming(frames.sink());
    EXPECT_TRUE(frames.wait_for(1, 5s));
    device->stop_streaming();
    auto taken = frames.take();
    // No frame within the limit gives an empty vector. The caller's size comparison then fails
    // instead of front() being called on an empty list.
    return taken.empty() ? std::vector<uint8_t>() : taken.front();
}

// The fixture owns at most one library and one connection handle. A test that closes either itself
// sets the member to null, so that TearDown does not close it a second time.
class UsbIpModule : public ::testing::Test {
protected:
    // Hands the faces to the simulator, then waits for each requested one in turn, up to 10 s
    // apiece, since the kernel enumerates a device on its own time after the attach call. The
    // texts after << are evaluated only on a failure, so status() describes the ports at that
    // moment.
    void attach(uint32_t faces)
    {
        ASSERT_EQ(LirexSim_UsbIpAttach(faces), 0) << status();
        if ((faces & LIREX_SIM_USBIP_BULK) != 0) {
            ASSERT_TRUE(wait_until([] { return usb_device_present("0003"); }, 10s)) << status();
        }
        if ((faces & LIREX_SIM_USBIP_HID) != 0) {
            ASSERT_TRUE(wait_until([] { return usb_device_present("0004"); }, 10s)) << status();
        }
        if ((faces & LIREX_SIM_USBIP_VIDEO) != 0) {
            VideoDeviceInfo info;
            // The video face is awaited by its capture node and not by its USB id, because the id
            // appears in sysfs before uvcvideo has made the node that the tests open.
            ASSERT_TRUE(wait_until([&] { return find_bridge(&info); }, 10s)) << status() << "\n" << kernel_log_tail();
        }
    }

    static std::string status()
    {
        int32_t ports[3] = {};
        // Zeroed so that it reads as an empty string when there is no reason to report.
        char why[256] = {};
        LirexSim_UsbIpStatus(ports, why, sizeof why);
        return std::string("ports ") + std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " +
               std::to_string(ports[2]) + ": " + why;
    }

    void SetUp() override
    {
        ASSERT_EQ(LirexSim_Reset(), 0);
        // The module answers at once; the drain before each command is not
        // what these tests are about.
        ASSERT_EQ(Lirex_SetReplyDrain(0), 0);
    }

    void TearDown() override
    {
        // The connection goes before the library it was opened from, and both go before the
        // detach, so the library closes its handles while the devices are still plugged in.
        if (connection_ != nullptr) {
            Lirex_CloseConnection(connection_);
        }
        if (library_ != nullptr) {
            Lirex_CloseLibrary(library_);
        }
        LirexSim_UsbIpDetach();
        // Every device gone, the bridge's video nodes too: a node the
        // kernel has not yet taken away would be found by the next test.
        VideoDeviceInfo stale;
        // find_bridge fills stale whenever it still sees a node, so after a timeout the message
        // can name the node that stayed.
        EXPECT_TRUE(wait_until([&] {
            return !usb_device_present("0003") && !usb_device_present("0004") && !usb_device_present("00c3") &&
                   !find_bridge(&stale);
        }, 10s)) << "still there after the detach: " << stale.path;
    }

    void open_library_and_link()
    {
        ASSERT_EQ(Lirex_OpenLibrary(&library_), 0);
        // These two values form the key of the connection.
        // UnplugDuringACommandEndsItWithNotConnected opens with the same pair again, so the two
        // places must agree.
        Lirex_USBInfo info{4, "usbip"};
        ASSERT_EQ(Lirex_OpenConnectionUsb(library_, info, &connection_), 0);
    }

    void* library_ = nullptr;
    void* connection_ = nullptr;
};

TEST_F(UsbIpModule, LibraryOpensAndCommandsOverRealLibusb)
{
    std::vector<uint8_t> blob(9000);
    for (size_t i = 0; i < blob.size(); ++i) {
        // The pattern starts 3, 10, 17 and wraps at 256: index 36 gives 255 and index 37 gives 6.
        // It repeats only after 256 bytes, so chunks joined with a shift of a few bytes do not
        // compare equal.
        blob[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    ASSERT_EQ(LirexSim_SetCalibration(blob.data(), blob.size()), 0);
    // Set before the library opens, because its startup reads the layout. The 120 and the 4 come
    // back below as pulses and interleave.
    const Lirex_TofPulsingConfig sim_config{1, 120, 4, 2, 0, 0};
    ASSERT_EQ(LirexSim_SetTofPulsingConfig(&sim_config), 0);
    attach(LIREX_SIM_USBIP_BULK);
    open_library_and_link();

    // The library's startup read the module's layout over the bulk device.
    Lirex_PulsingInfo layout{};
    ASSERT_EQ(Lirex_GetPulsingInfo(&layout), 0);
    EXPECT_EQ(layout.pulses, 120u);
    EXPECT_EQ(layout.interleave, 4u);

    // Lirex_GetCalData is given no capacity, so the buffer has to be large enough for whatever the
    // module holds. The real length comes back in size.
    std::vector<uint8_t> read(65536);
    uint32_t size = 0;
    ASSERT_EQ(Lirex_GetCalData(connection_, &size, read.data()), 0);
    ASSERT_EQ(size, blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), read.begin()));

    // The first four fields all differ from sim_config (1, 120, 4, 2), so reading back the old
    // settings cannot pass for a successful write.
    const Lirex_TofPulsingConfig set{0, 150, 2, 5, 0, 0};
    ASSERT_EQ(Lirex_SetTofPulsingConfig(connection_, &set, 0), 0);
    Lirex_TofPulsingConfig got{};
    ASSERT_EQ(Lirex_GetTofPulsingConfig(connection_, &got, 0), 0);
    EXPECT_EQ(got.pulsesPerLine, 150);
    EXPECT_EQ(got.interleave, 2u);
}

TEST_F(UsbIpModule, HidFaceCarriesCommandsWhenTheBulkFaceIsAbsent)
{
    // With the HID face alone there is no 0003 device to open, so a link that opens at all must
    // have gone through hidraw.
    attach(LIREX_SIM_USBIP_HID);
    open_library_and_link();
    // Differs from 4096, the value an untouched module holds in the two-module test below, so a
    // write that was lost would show in the read.
    const uint32_t scale = 1234;
    ASSERT_EQ(Lirex_SetDOutBScale(connection_, scale, 0), 0);
    uint32_t got = 0;
    ASSERT_EQ(Lirex_GetDOutBScale(connection_, &got, 0), 0);
    EXPECT_EQ(got, scale);
    std::vector<uint8_t> read(65536);
    uint32_t size = 0;
    // A far longer reply than a single setting. Its return code is checked, while the contents are
    // compared in the bulk test.
    EXPECT_EQ(Lirex_GetCalData(connection_, &size, read.data()), 0);
}

TEST_F(UsbIpModule, ExtensionUnitRoundTripsThroughUvcvideo)
{
    attach(LIREX_SIM_USBIP_VIDEO);
    VideoDeviceInfo info;
    ASSERT_TRUE(find_bridge(&info));
    int error = 0;
    auto device = lirex::platform::v4l2_capture_backend().open(info, &error);
    ASSERT_NE(device, nullptr) << error;
    std::vector<lirex::platform::TopologyNode> nodes;
    ASSERT_EQ(device->topology(nodes), 0);
    // The unit is looked up by its subtype and its id checked afterwards, so the test does not
    // depend on where the node stands in the topology list.
    const auto unit = std::find_if(nodes.begin(), nodes.end(), [](const auto& n) {
        return n.subtype == lirex::platform::kExtensionUnitSubtype;
    });
    ASSERT_NE(unit, nodes.end());
    EXPECT_EQ(unit->id, lirex::sim::kBridgeExtensionUnitId);
    EXPECT_EQ(std::memcmp(unit->extension_code.data(), "KRELCCI", 7), 0);

    // Preset to a value other than the expected 0x10, so a get that reports success without
    // writing the byte fails the comparison.
    uint8_t value = 0xFF;
    ASSERT_EQ(device->xu_get(unit->id, 2, &value, 1), 0);
    EXPECT_EQ(value, 0x10);  // the bridge's power-on value
    // The interleave register: written through uvcvideo, seen by the
    // virtual bridge's own state.
    const uint8_t interleave = 0x02;
    ASSERT_EQ(device->xu_set(unit->id, 1, &interleave, 1), 0);
    ASSERT_EQ(device->xu_get(unit->id, 1, &value, 1), 0);
    EXPECT_EQ(value, interleave);
    // A second handle on the bridge inside this process reads the register without the kernel. The
    // read back through uvcvideo alone could not show that the write reached the bridge's state.
    auto& sim = lirex::sim::video_bridge_backend();
    std::vector<VideoDeviceInfo> sim_devices;
    sim.list_devices(sim_devices);
    auto sim_device = sim.open(sim_devices.at(0), &error);
    uint8_t seen = 0;
    ASSERT_EQ(sim_device->xu_get(lirex::sim::kBridgeExtensionUnitId, 1, &seen, 1), 0);
    EXPECT_EQ(seen, interleave);

    // This selector is two bytes wide, so the one-byte read below must be refused, not cut short.
    // Errors from the device calls are negative errno values.
    uint16_t length = 0;
    ASSERT_EQ(device->xu_length(unit->id, lirex::sim::kBridgeWideSelector, &length), 0);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(device->xu_get(unit->id, lirex::sim::kBridgeWideSelector, &value, 1), -ENOBUFS);
}

// The parameter is an extra attach flag that is combined with the video face: 0 keeps bulk
// transfers, the other value switches the stream to isochronous ones.
class UsbIpStreaming : public UsbIpModule, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(UsbIpStreaming, EveryFormatStreamsTheScene)
{
    attach(LIREX_SIM_USBIP_VIDEO | GetParam());
    VideoDeviceInfo info;
    ASSERT_TRUE(find_bridge(&info));
    int error = 0;
    auto device = lirex::platform::v4l2_capture_backend().open(info, &error);
    ASSERT_NE(device, nullptr) << error;
    std::vector<CaptureFormat> formats;
    ASSERT_EQ(device->list_formats(formats), 0);
    ASSERT_EQ(formats.size(), 2u);
    for (const CaptureFormat& format : formats) {
        SCOPED_TRACE(std::to_string(format.width) + "x" + std::to_string(format.height));
        // The reference is taken and its stream stopped before the kernel's node starts, so the
        // two streams do not overlap.
        const std::vector<uint8_t> expected = scene_frame(format);
        ASSERT_EQ(device->set_format(format), 0);
        // A fresh collector for each format keeps late frames of the previous size out of the
        // comparison.
        Frames frames;
        ASSERT_EQ(device->start_streaming(frames.sink()), 0);
        // The result is kept and asserted only after the stop. An assertion here would leave the
        // test while the capture could still call into frames, which is destroyed on the way out.
        const bool arrived = frames.wait_for(5, 15s);
        ASSERT_EQ(device->stop_streaming(), 0);
        ASSERT_TRUE(arrived);
        // Covers whatever was delivered up to the stop, not just the five waited for. Byte
        // equality works because the scene does not change from frame to frame.
        for (const auto& frame : frames.take()) {
            ASSERT_EQ(frame.size(), expected.size());
            EXPECT_TRUE(frame == expected) << "a frame differs from the virtual bridge's scene";
        }
    }
}

// The name function gives the two runs the suffixes Bulk and Isochronous in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Transfers, UsbIpStreaming, ::testing::Values(0u, uint32_t{LIREX_SIM_USBIP_ISOCHRONOUS}),
                         [](const auto& p) { return p.param == 0 ? "Bulk" : "Isochronous"; });

TEST_F(UsbIpModule, LibraryStreamsEveryFormatThroughItsPipeline)
{
    // Both faces are needed: commands travel over the bulk device, while the frames come from the
    // video node.
    attach(LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_VIDEO);
    open_library_and_link();
    ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
    uint8_t count = 0;
    Lirex_StreamingFormatInfo formats[16] = {};
    ASSERT_EQ(Lirex_UVC_GetStreamingFormats(&count, formats), 0);
    ASSERT_EQ(count, 2);
    for (uint8_t i = 0; i < count; ++i) {
        SCOPED_TRACE(std::to_string(formats[i].pulses) + " pulses");
        ASSERT_EQ(Lirex_UVC_SetStreamingFormat(i), 0);
        Lirex_PulsingInfo layout{};
        // Read again after each format change, because the frame size follows the format.
        // Lirex_TofGetFrame takes bare pointers, so buffers sized from an older layout could be
        // too small.
        ASSERT_EQ(Lirex_GetPulsingInfo(&layout), 0);
        const size_t pixels = size_t{layout.pulsesEffective} * layout.linesEffective;
        std::vector<uint16_t> range(pixels), intensity(pixels);
        ASSERT_EQ(Lirex_TofGetFrame(range.data(), intensity.data()), 0);
        // The vectors start out zeroed, so at least one non-zero range shows that a frame was
        // really written into them.
        EXPECT_GT(std::count_if(range.begin(), range.end(), [](uint16_t v) { return v != 0; }), 0);
        // Stopped in each pass, so the next format is set with no stream running.
        ASSERT_EQ(Lirex_TofStopStreaming(), 0);
    }
}

TEST_F(UsbIpModule, UnplugDuringACommandEndsItWithNotConnected)
{
    attach(LIREX_SIM_USBIP_BULK);
    open_library_and_link();
    // The baseline is taken with the module attached and the link open. At the end both are closed
    // and the same face is attached again, so the counts may be lower but not higher.
    const int descriptors = open_descriptors();
    const int threads = thread_count();
    // A reply held back for 3 s is sure to be outstanding when the detach comes about 300 ms into
    // the command.
    ASSERT_EQ(LirexSim_SetFault(LIREX_SIM_FAULT_DELAY_MS, 3000), 0);
    // The command blocks its caller, so it runs on another thread while this one pulls the plug.
    auto command = std::async(std::launch::async, [&] {
        uint32_t scale = 0;
        const auto started = std::chrono::steady_clock::now();
        const int32_t rc = Lirex_GetDOutBScale(connection_, &scale, 0);
        return std::make_pair(rc, std::chrono::steady_clock::now() - started);
    });
    std::this_thread::sleep_for(300ms);  // the command is waiting for its reply
    ASSERT_EQ(LirexSim_UsbIpDetach(), 0);
    ASSERT_EQ(command.wait_for(10s), std::future_status::ready);
    const auto [rc, took] = command.get();
    // The loss can reach the waiting command as a lost link or as a reply that never came, so both
    // codes are accepted. The time limit below is what shows that it did not hang.
    EXPECT_TRUE(rc == LIREX_RC_NOT_CONNECTED || rc == LIREX_RC_TIMEOUT) << rc;
    EXPECT_LT(took, 5s);
    // Cleared before the next commands, which would otherwise meet the same 3 s delay.
    LirexSim_SetFault(LIREX_SIM_FAULT_NONE, 0);
    uint32_t scale = 0;
    EXPECT_EQ(Lirex_GetDOutBScale(connection_, &scale, 0), LIREX_RC_NOT_CONNECTED);

    // Plugged in again: the same key opens without the lost connection
    // being closed first, and only the new handle reaches the module.
    attach(LIREX_SIM_USBIP_BULK);
    void* again = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(library_, Lirex_USBInfo{4, "usbip"}, &again), 0);
    ASSERT_EQ(Lirex_SetDOutBScale(again, 77, 0), 0);
    ASSERT_EQ(Lirex_GetDOutBScale(again, &scale, 0), 0);
    EXPECT_EQ(scale, 77u);
    // The module is back, but the old handle does not revive: a lost connection stays lost and has
    // to be replaced by a new open.
    EXPECT_EQ(Lirex_GetDOutBScale(connection_, &scale, 0), LIREX_RC_NOT_CONNECTED);
    EXPECT_EQ(Lirex_CloseConnection(connection_), 0);
    connection_ = nullptr;
    EXPECT_EQ(Lirex_CloseConnection(again), 0);
    Lirex_CloseLibrary(library_);
    library_ = nullptr;
    EXPECT_LE(open_descriptors(), descriptors);
    EXPECT_LE(thread_count(), threads);
}

// Runs lirexctl with arguments; its standard output and exit status.
std::pair<std::string, int> run_tool(std::vector<std::string> args, int* pid_out = nullptr, int* stdout_fd = nullptr)
{
    // Runs in one of two ways. Without pid_out it reads the output to its end and returns the exit
    // status. With pid_out it returns while the child still runs, and the caller must then read,
    // signal, wait for it and close the descriptor. The two pointers must be given together.
    int out[2];
    if (::pipe(out) != 0) {
        return {"", -1};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // execv wants writable strings and a closing null pointer. The entries point into tool and
        // args, which stay alive until the new program replaces this one.
        std::vector<char*> argv;
        static std::string tool = LIREXCTL_PATH;
        argv.push_back(tool.data());
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_out != nullptr) {
        *pid_out = pid;
        *stdout_fd = out[0];
        // The child has only been started, so this 0 says nothing about how it ends.
        return {"", 0};
    }
    std::string text;
    char buf[4096];
    // Reading to the end comes before waitpid, since a child that fills the pipe would block while
    // the parent waits for it to exit. The end is seen only because the parent closed its own copy
    // of the write side above.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, and 127 means that the tool could not be executed.
    return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(UsbIpTool, SimUsbipAttachesTheModuleForEveryOtherProgram)
{
    int pid = -1;
    int out = -1;
    // The module lives in the child process here, so this test uses no fixture and attaches
    // nothing itself.
    run_tool({"sim", "--usbip", "--seconds", "20", "--json"}, &pid, &out);
    ASSERT_GT(pid, 0);
    // The first line names what appeared.
    std::string line;
    // One byte at a time, so that reading stops exactly at the newline. The loop also ends when
    // the child closes its output, and the checks below then print what had come so far.
    char c = 0;
    while (::read(out, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    EXPECT_NE(line.find("\"control (bulk)\":\"/dev/bus/usb/"), std::string::npos) << line;
    EXPECT_NE(line.find("\"control (HID)\":\"/dev/hidraw"), std::string::npos) << line;
    EXPECT_NE(line.find("\"video bridge\":\"/dev/video"), std::string::npos) << line;
    // uvcvideo makes a capture node and a metadata node: the one shown
    // captures frames.
    const auto device_caps = [](const std::string& json_line) -> uint32_t {
        const std::string key = "\"video bridge\":\"";
        const size_t at = json_line.find(key);
        if (at == std::string::npos) {
            return 0;
        }
        const size_t from = at + key.size();
        // Takes what stands between the key and the next quote: from "video bridge":"/dev/video0"
        // it cuts /dev/video0.
        const std::string node = json_line.substr(from, json_line.find('"', from) - from);
        const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        v4l2_capability cap{};
        const bool answered = fd >= 0 && ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        // device_caps describes this one node, while the capabilities field covers the whole
        // device and would show capture for the metadata node too. A node that does not answer
        // gives 0 and so fails the check.
        return answered ? cap.device_caps : 0;
    };
    EXPECT_NE(device_caps(line) & V4L2_CAP_VIDEO_CAPTURE, 0u) << line;

    // Another process finds the module through the kernel's drivers.
    const auto [settings, status] = run_tool({"--drain", "0", "get", "data-format"});
    EXPECT_EQ(status, 0) << settings;
    EXPECT_NE(settings.find("data-format"), std::string::npos) << settings;

    ::kill(pid, SIGINT);
    int exit_status = 0;
    ::waitpid(pid, &exit_status, 0);
    ::close(out);
    // WIFEXITED is false for a process killed by the signal, so this requires the tool to handle
    // SIGINT and leave by itself with status 0.
    EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0) << exit_status;
    EXPECT_TRUE(wait_until([] { return !usb_device_present("0003") && !usb_device_present("00c3"); }, 5s));
}

// Collects the device events the library reports.
class DeviceEvents {
public:
    // Static because the library takes a plain function pointer; the user pointer brings the
    // object back. The object must outlive the registration, so the tests clear the handler before
    // they return.
    static void handler(const Lirex_DeviceEvent* event, void* user)
    {
        auto* self = static_cast<DeviceEvents*>(user);
        std::lock_guard lock(self->mutex_);
        self->events_.emplace_back(event->face, event->arrived != 0);
        self->changed_.notify_all();
    }
    // Searches all events so far, so one that came before the call counts. Events are not used up:
    // one that was seen once also satisfies a later wait for the same face and direction.
    bool wait_for(int32_t face, bool arrived, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::find(events_.begin(), events_.end(), std::make_pair(face, arrived)) != events_.end();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int32_t, bool>> events_;
};

TEST_F(UsbIpModule, PlugAndUnplugAreReportedAsDeviceEvents)
{
    DeviceEvents events;
    // Registered before the attach, so that both arrivals happen while the handler is in place.
    ASSERT_EQ(Lirex_SetDeviceEventHandler(&DeviceEvents::handler, &events), 0);
    attach(LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_VIDEO);
    EXPECT_TRUE(events.wait_for(LIREX_FACE_USB_BULK, true, 5s));
    EXPECT_TRUE(events.wait_for(LIREX_FACE_VIDEO_BRIDGE, true, 5s));
    ASSERT_EQ(LirexSim_UsbIpDetach(), 0);
    EXPECT_TRUE(events.wait_for(LIREX_FACE_USB_BULK, false, 5s));
    EXPECT_TRUE(events.wait_for(LIREX_FACE_VIDEO_BRIDGE, false, 5s));
    EXPECT_EQ(Lirex_SetDeviceEventHandler(nullptr, nullptr), 0);
}

// Unplugged during a stream: the frame wait ends with "not connected"
// within two seconds, the device event comes, and once the stream is
// stopped nothing of it is left (capture thread, node descriptor, buffer
// mappings). Plugged in again, the stream connects and frames flow.
TEST_F(UsbIpModule, UnplugDuringAStreamEndsTheWaitAndTheStreamResumesAfterReattach)
{
    DeviceEvents events;
    ASSERT_EQ(Lirex_SetDeviceEventHandler(&DeviceEvents::handler, &events), 0);
    const uint32_t faces = LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_VIDEO;
    attach(faces);
    open_library_and_link();
    // Taken after the link is open but before the stream starts, so whatever the stream leaves
    // behind would show as an excess at the end.
    const int descriptors = open_descriptors();
    const int threads = thread_count();
    const auto start_stream = [] {
        ASSERT_EQ(Lirex_EnableFrameCapture(), 0);
        ASSERT_EQ(Lirex_UVC_SetStreamingFormat(0), 0);
        Lirex_Frame* frame = nullptr;
        // Waiting up to 10 s for a first frame makes sure that the stream really runs when the
        // lambda returns.
        ASSERT_EQ(Lirex_AcquireFrame(nullptr, 10000, &frame), 0);
        Lirex_ReleaseFrame(frame);
    };
    start_stream();
    // One mapping for each capture buffer. This also shows that the counter sees the mappings,
    // which gives the later checks for 0 their meaning.
    EXPECT_EQ(video_mappings(), 4);

    auto wait = std::async(std::launch::async, [] {
        LIREX_RC rc = LIREX_RC_SUCCESS;
        // Frames still flow until the unplug, so successes are passed over until the first error.
        // The cap of 1000 ends the thread even if the stream never stops.
        for (int i = 0; i < 1000 && rc == LIREX_RC_SUCCESS; ++i) {
            // Reset in each pass, so a failed acquire cannot leave the last frame's pointer to be
            // released twice.
            Lirex_Frame* frame = nullptr;
            rc = Lirex_AcquireFrame(nullptr, 10000, &frame);
            Lirex_ReleaseFrame(frame);
        }
        return std::make_pair(rc, std::chrono::steady_clock::now());
    });
    // Read before the detach, so the two-second limit includes the time that the detach itself
    // takes.
    const auto unplugged = std::chrono::steady_clock::now();
    ASSERT_EQ(LirexSim_UsbIpDetach(), 0);
    ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
    const auto [rc, ended] = wait.get();
    EXPECT_EQ(rc, LIREX_RC_NOT_INITIALIZED);
    EXPECT_LT(ended - unplugged, 2s);
    EXPECT_TRUE(events.wait_for(LIREX_FACE_VIDEO_BRIDGE, false, 5s));
    // Checked before the stream is stopped: the capture has to unmap its buffers on its own once
    // the device is gone. The descriptor is checked only after the stop.
    EXPECT_EQ(video_mappings(), 0) << "the capture thread left its buffers mapped";

    EXPECT_EQ(Lirex_TofStopStreaming(), 0);
    EXPECT_EQ(video_descriptors(), 0);
    EXPECT_EQ(video_mappings(), 0);

    // The same faces again: the server's threads and descriptors are what
    // they were, so anything beyond is the library's.
    attach(faces);
    EXPECT_TRUE(events.wait_for(LIREX_FACE_VIDEO_BRIDGE, true, 5s));
    EXPECT_LE(open_descriptors(), descriptors);
    EXPECT_LE(thread_count(), threads);
    start_stream();
    EXPECT_EQ(Lirex_TofStopStreaming(), 0);
    EXPECT_EQ(Lirex_SetDeviceEventHandler(nullptr, nullptr), 0);
}

// Reads a child's standard output line by line, each wait bounded.
class LineReader {
public:
    // The descriptor is borrowed; the caller closes it after the child has ended.
    explicit LineReader(int fd) : fd_(fd) {}
    // The next line holding `needle`, or false when none came in time or
    // the output ended; every line read is kept for the failure text.
    bool find(const std::string& needle, std::chrono::seconds limit, std::string* line = nullptr)
    {
        // One deadline covers the whole search, so a steady flow of lines that do not match cannot
        // prolong it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Complete lines already buffered are used up before waiting. One read may bring
            // "a\nb": "a" is handled now, and "b" stays in pending_ until its newline arrives.
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                const std::string next = pending_.substr(0, end);
                // A line is taken out whether it matches or not, so a later find sees only what
                // followed. The reconnect test depends on this order.
                pending_.erase(0, end + 1);
                seen_ += next + "\n";
                if (next.find(needle) != std::string::npos) {
                    if (line != nullptr) {
                        *line = next;
                    }
                    return true;
                }
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Less than a millisecond rounds down to 0 and counts as expired. A negative value
            // must not reach poll, which would then wait without limit.
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[1024];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            // poll also wakes when the child closes its output, and the read then returns 0.
            if (n <= 0) {
                return false;
            }
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    const std::string& seen() const { return seen_; }

private:
    int fd_;
    std::string pending_;
    std::string seen_;
};

// A status line of a stream with frames in it.
bool has_frames(const std::string& line)
{
    const size_t at = line.find("\"fps\":");
    // The 6 is the length of the key with its quotes and colon. strtod stops at the first
    // character that is not part of the number, so "fps":29.8, gives 29.8, while 0 or a word such
    // as null gives 0 and does not count.
    return at != std::string::npos && std::strtod(line.c_str() + at + 6, nullptr) > 0;
}

// lirexctl stream --reconnect in another process, its module unplugged and
// plugged in again under it: it says so, waits, and streams again.
TEST_F(UsbIpModule, StreamReconnectResumesAfterTheModuleIsPluggedInAgain)
{
    const uint32_t faces = LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_VIDEO;
    attach(faces);
    int pid = -1;
    int out = -1;
    run_tool({"--drain", "0", "stream", "--reconnect", "--seconds", "40", "--json"}, &pid, &out);
    ASSERT_GT(pid, 0);
    LineReader lines(out);
    std::string line;
    // Status lines from before the first frames show no rate and are skipped. Each find has its
    // own 15 s, so the limit is on the silence between such lines and not on the whole wait.
    const auto streaming = [&] {
        while (lines.find("\"fps\"", 15s, &line)) {
            if (has_frames(line)) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(streaming()) << lines.seen();
    // The module belongs to this process, so the tool can learn of the unplug only through the
    // kernel.
    ASSERT_EQ(LirexSim_UsbIpDetach(), 0);
    EXPECT_TRUE(lines.find("video bridge lost", 10s)) << lines.seen();
    attach(faces);
    EXPECT_TRUE(lines.find("streaming again", 20s)) << lines.seen();
    // The earlier status lines have been used up by the searches above, so a rate found here was
    // printed after the reconnect message.
    EXPECT_TRUE(streaming()) << "no frames after the module came back\n" << lines.seen();

    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << lines.seen();
}

// ---- Two modules at once ----

// The USB device folder of the module's device with this product, found by
// the serial number in sysfs, or empty.
std::string usb_device_of(const char* product, const std::string& serial)
{
    std::string found;
    if (DIR* d = opendir("/sys/bus/usb/devices")) {
        while (dirent* e = readdir(d)) {
            const std::string base = std::string("/sys/bus/usb/devices/") + e->d_name;
            // Two modules share the vendor and product ids, so only the serial number tells their
            // devices apart.
            if (read_line(base + "/idVendor") == "04b4" && read_line(base + "/idProduct") == product &&
                read_line(base + "/serial") == serial) {
                found = base;
            }
        }
        closedir(d);
    }
    return found;
}

// The capture nodes (V4L2 index 0) uvcvideo made, each with the serial
// number of the USB device it belongs to, from sysfs alone.
std::vector<std::pair<std::string, std::string>> capture_nodes_with_serials()
{
    std::vector<std::pair<std::string, std::string>> nodes;
    if (DIR* d = opendir("/sys/class/video4linux")) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // uvcvideo's metadata node has another index, so this leaves one entry for each
            // bridge.
            if (name[0] == '.' || read_line("/sys/class/video4linux/" + name + "/index") != "0") {
                continue;
            }
            // device -> the USB interface; its parent is the USB device.
            char* interface = ::realpath(("/sys/class/video4linux/" + name + "/device").c_str(), nullptr);
            // A node can vanish between the directory read and this lookup when its device is
            // unplugged; it is then passed over.
            if (interface == nullptr) {
                continue;
            }
            // Cuts the last path component: ".../1-1/1-1:1.0" becomes ".../1-1", the folder that
            // holds the serial file.
            const std::string usb_device = std::string(interface).substr(0, std::string(interface).rfind('/'));
            std::free(interface);
            nodes.emplace_back("/dev/" + name, read_line(usb_device + "/serial"));
        }
        closedir(d);
    }
    // Directory order is arbitrary. Sorting by serial number puts module 1's node first, which
    // lets a test index the result.
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return nodes;
}

// Frames of one stream with their sequence numbers, and how it ended.
class NumberedFrames {
public:
    lirex::platform::FrameSink sink()
    {
        return [this](const uint8_t* data, int32_t length, const lirex::platform::FrameStamp& stamp) {
            std::lock_guard lock(mutex_);
            // Of later frames only the number is kept. That is enough to find gaps, and a long
            // stream does not pile up image data.
            sequences_.push_back(stamp.sequence);
            if (first_.empty()) {
                first_.assign(data, data + length);
            }
            changed_.notify_all();
        };
    }
    lirex::platform::StreamEndSink end_sink()
    {
        return [this](int error) {
            std::lock_guard lock(mutex_);
            // 0 stands for a stream that is still running, and wait_for_end waits for any other
            // value.
            ended_ = error;
            changed_.notify_all();
        };
    }
    bool wait_for_count(size_t count, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return sequences_.size() >= count; });
    }
    bool wait_for_end(std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_ != 0; });
    }
    size_t count()
    {
        std::lock_guard lock(mutex_);
        return sequences_.size();
    }
    std::vector<uint64_t> sequences()
    {
        std::lock_guard lock(mutex_);
        // Returned as a copy made under the lock, because the capture thread may go on adding
        // numbers while the test looks at them.
        return sequences_;
    }
    std::vector<uint8_t> first()
    {
        std::lock_guard lock(mutex_);
        return first_;
    }
    int ended()
    {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint64_t> sequences_;
    std::vector<uint8_t> first_;
    int ended_ = 0;
};

// One frame of a module's own virtual bridge in the first default format.
std::vector<uint8_t> module_scene_frame(const std::string& serial)
{
    for (uint32_t i = 0; i < LIREX_SIM_MAX_MODULES; ++i) {
        lirex::sim::VirtualModule& module = lirex::sim::module_at(i);
        // The module is matched by serial number, not by its place in the list. An unknown serial
        // falls through to the empty result at the end.
        if (module.serial() != serial) {
            continue;
        }
        int error = 0;
        auto device = lirex::sim::open_video_bridge(module, &error);
        EXPECT_NE(device, nullptr) << error;
        // EXPECT_NE lets the function go on, so a null device has to be turned away here before it
        // is used.
        if (device == nullptr) {
            return {};
        }
        Frames frames;
        device->start_streaming(frames.sink());
        EXPECT_TRUE(frames.wait_for(1, 5s));
        device->stop_streaming();
        auto taken = frames.take();
        return taken.empty() ? std::vector<uint8_t>() : taken.front();
    }
    return {};
}

class TwoUsbIpModules : public UsbIpModule {
protected:
    static constexpr uint32_t kFaces = LIREX_SIM_USBIP_BULK | LIREX_SIM_USBIP_HID | LIREX_SIM_USBIP_VIDEO;
    const std::vector<std::string> serials{"LXV-0001", "LXV-0002"};

    void TearDown() override
    {
        // The base class goes first: it closes the link and unplugs the devices of both modules
        // before their state is reset.
        UsbIpModule::TearDown();
        for (const auto& serial : serials) {
            LirexSim_ModuleReset(serial.c_str());
        }
        // Back to one module for the other tests; the library's backends
        // stay the real ones.
        LirexSim_InstallModules(1);
        LirexSim_Uninstall();
    }

    // Both modules' devices enumerated, and a capture node for each bridge.
    void wait_for_devices(const std::vector<std::string>& which)
    {
        for (const auto& serial : which) {
            for (const char* product : {"0003", "0004", "00c3"}) {
                ASSERT_TRUE(wait_until([&] { return !usb_device_of(product, serial).empty(); }, 10s))
                    << serial << " " << product << ": " << status();
            }
        }
        // The count covers all capture nodes in the guest, so which must name every module that is
        // attached at the time. A node left over from an unplugged module also keeps this waiting.
        ASSERT_TRUE(wait_until([&] { return capture_nodes_with_serials().size() == which.size(); }, 10s))
            << kernel_log_tail();
    }

    std::string node_of(const std::string& serial)
    {
        for (const auto& [node, node_serial] : capture_nodes_with_serials()) {
            if (node_serial == serial) {
                return node;
            }
        }
        return {};
    }
};

TEST_F(TwoUsbIpModules, EveryDeviceCarriesItsModulesSerialNumberAndACommandReachesOnlyItsModule)
{
    ASSERT_EQ(LirexSim_UsbIpAttachModules(2, kFaces), 0) << status();
    wait_for_devices(serials);
    const auto nodes = capture_nodes_with_serials();
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].second, "LXV-0001");
    EXPECT_EQ(nodes[1].second, "LXV-0002");
    for (const auto& serial : serials) {
        int32_t ports[3] = {};
        char why[128] = {};
        ASSERT_EQ(LirexSim_UsbIpModuleStatus(serial.c_str(), ports, why, sizeof why), 0);
        // 0 is a valid port number, so attached means zero or above.
        EXPECT_GE(ports[0], 0) << serial;
        EXPECT_GE(ports[1], 0) << serial;
        EXPECT_GE(ports[2], 0) << serial;
    }
    // Two refusals are told apart: a module that is already attached, and a serial number that no
    // installed module has.
    EXPECT_EQ(LirexSim_UsbIpModuleAttach("LXV-0002", kFaces), LIREX_RC_ALREADY_OPEN);
    EXPECT_EQ(LirexSim_UsbIpModuleAttach("LXV-0003", kFaces), LIREX_RC_INVALID_ARG);

    // The library picks module 2 by its serial number over real libusb; the
    // setting lands in module 2 alone.
    ASSERT_EQ(Lirex_SetUsbSerialNumber("LXV-0002"), 0);
    open_library_and_link();
    ASSERT_EQ(Lirex_SetDOutBScale(connection_, 1234, 0), 0);
    ASSERT_EQ(Lirex_SetUsbSerialNumber(""), 0);
    // Reads the value from the module's saved state, without USB or the library, so it shows where
    // the command really landed.
    auto scale_of = [](const std::string& serial) {
        std::vector<char> text(1 << 18);
        size_t needed = 0;
        EXPECT_EQ(LirexSim_ModuleSaveState(serial.c_str(), text.data(), text.size(), &needed), 0);
        const std::string state(text.data());
        // The leading newline ties the match to the start of a line, so a longer key that ends the
        // same way is not taken for it.
        const auto at = state.find("\ndout-b-scale ");
        // 14 is the length of the search text with its newline and space. With at = 100, "1234"
        // fills 114 to 117 and the next newline is at 118, so the length is 118 - 100 - 14 = 4.
        return at == std::string::npos ? std::string() : state.substr(at + 14, state.find('\n', at + 1) - at - 14);
    };
    EXPECT_EQ(scale_of("LXV-0002"), "1234");
    // The value that an untouched module holds: the command must not have reached module 1.
    EXPECT_EQ(scale_of("LXV-0001"), "4096");
}

// Both bridges stream through uvcvideo, each its own module's scene; one
// module unplugged leaves the other's stream without a gap, and streams
// again once plugged back in.
TEST_F(TwoUsbIpModules, UnpluggingOneWhileBothStreamLeavesTheOtherStreamWhole)
{
    ASSERT_EQ(LirexSim_UsbIpAttachModules(2, kFaces), 0) << status();
    wait_for_devices(serials);
    const std::vector<std::vector<uint8_t>> scenes{module_scene_frame("LXV-0001"), module_scene_frame("LXV-0002")};
    // If the scenes were equal, the comparison below could not notice that the two streams were
    // swapped.
    ASSERT_NE(scenes[0], scenes[1]) << "the modules' scenes tell them apart";

    auto& v4l2 = lirex::platform::v4l2_capture_backend();
    std::vector<std::unique_ptr<CaptureDevice>> devices;
    std::vector<std::unique_ptr<NumberedFrames>> streams;
    for (const auto& serial : serials) {
        VideoDeviceInfo info;
        // Only the path is filled in, taken from sysfs by serial number, so the choice of node
        // does not rest on the backend's own listing.
        info.path = node_of(serial);
        int error = 0;
        devices.push_back(v4l2.open(info, &error));
        ASSERT_NE(devices.back(), nullptr) << serial << " " << error;
        // Held by pointer because the sinks keep the object's address, which must not move when
        // the vector grows.
        streams.push_back(std::make_unique<NumberedFrames>());
        // Set before the stream starts, so that an early end is reported too.
        devices.back()->set_end_sink(streams.back()->end_sink());
        ASSERT_EQ(devices.back()->start_streaming(streams.back()->sink()), 0) << serial;
    }
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(streams[i]->wait_for_count(5, 15s)) << serials[i];
        EXPECT_TRUE(streams[i]->first() == scenes[i]) << serials[i] << " streams another module's scene";
    }

    // Taken before the unplug, so the 30 further frames span it: with 12 here, the wait below is
    // for 42.
    const size_t before = streams[0]->count();
    ASSERT_EQ(LirexSim_UsbIpModuleDetach("LXV-0002"), 0);
    EXPECT_TRUE(streams[1]->wait_for_end(5s)) << "the unplugged bridge's stream did not end";
    EXPECT_EQ(streams[1]->ended(), -ENODEV);
    EXPECT_TRUE(wait_until([] { return capture_nodes_with_serials().size() == 1; }, 5s));
    // The other stream goes on: 30 more frames, numbered without a gap.
    ASSERT_TRUE(streams[0]->wait_for_count(before + 30, 15s));
    EXPECT_EQ(streams[0]->ended(), 0);
    const auto sequences = streams[0]->sequences();
    // Checks the whole run from the first frame on, across the moment of the unplug. Each number
    // must be exactly one above the one before, so a repeated frame fails as well as a lost one.
    for (size_t i = 1; i < sequences.size(); ++i) {
        ASSERT_EQ(sequences[i], sequences[i - 1] + 1) << "a gap after frame " << i - 1 << " of " << sequences.size();
    }
    // The dead device is stopped and released before the module returns, so the new stream starts
    // without the old handle on the vanished node.
    devices[1]->stop_streaming();
    devices[1].reset();

    // Plugged in again, module 2 streams its scene again.
    ASSERT_EQ(LirexSim_UsbIpModuleAttach("LXV-0002", kFaces), 0) << status();
    wait_for_devices(serials);
    VideoDeviceInfo again;
    // Looked up afresh, since the kernel may give the returning bridge another node number.
    again.path = node_of("LXV-0002");
    int error = 0;
    auto replugged = v4l2.open(again, &error);
    ASSERT_NE(replugged, nullptr) << error;
    // A new collector, because the old one still holds the end code and the first frame of the
    // stream that was cut off.
    NumberedFrames resumed;
    ASSERT_EQ(replugged->start_streaming(resumed.sink()), 0);
    EXPECT_TRUE(resumed.wait_for_count(5, 15s));
    EXPECT_TRUE(resumed.first() == scenes[1]);
    replugged->stop_streaming();
    // Checked once more after the replug, since enumerating module 2 again must not disturb module
    // 1 either.
    EXPECT_EQ(streams[0]->ended(), 0) << "module 1's stream ended meanwhile";
    devices[0]->stop_streaming();
}

}  // namespace
