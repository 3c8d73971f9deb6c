// Several virtual modules in one process: every in-process face lists each
// installed module under its own serial number and port, a link reaches
// only its own module, and each module's bridge streams its own scene.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lirex/lirex_sim.h"
#include "platform/capture_backend.h"
#include "platform/hid_backend.h"
#include "platform/time_limits_test_seam.h"
#include "platform/usb_backend.h"
#include "sim/control/virtual_module.h"
#include "sim/links/hid_face.h"
#include "sim/links/usb_bulk_face.h"
#include "sim/sim_wire.h"
#include "sim/video/video_bridge.h"
#include "sim/video/video_scene.h"

namespace {

using simtest::Bytes;
using simtest::command_packet;
using simtest::packets_in;
using simtest::Params;

constexpr uint8_t kSetSensingState = 0x1B;

// k counts from 1 and has to be a single digit to keep the four-digit form: 2 gives LXV-0002, but
// 10 would give LXV-00010.
std::string serial_of(uint32_t k) { return "LXV-000" + std::to_string(k); }

// The installed count and the state of each module belong to the process, so TearDown resets both
// for whichever test runs next.
class VirtualModules : public testing::Test {
protected:
    void TearDown() override
    {
        // A module can only be reset by serial number while it is installed, so the count is
        // raised to the maximum first. A test that installed two modules would otherwise have the
        // resets of the higher numbers refused.
        for (uint32_t k = 1; k <= LIREX_SIM_MAX_MODULES; ++k) {
            lirex::sim::set_installed_modules(LIREX_SIM_MAX_MODULES);
            LirexSim_ModuleReset(serial_of(k).c_str());
        }
        LirexSim_Uninstall();
        lirex::sim::set_installed_modules(1);
    }
    lirex::limits::test::ScopedShortLimits limits;
};

TEST_F(VirtualModules, EveryFaceListsEachInstalledModuleWithItsSerialNumberAndPort)
{
    auto& usb = lirex::sim::usb_bulk_face();
    auto& hid = lirex::sim::hid_face();
    auto& video = lirex::sim::video_bridge_backend();
    // The count goes down as well as up: after 4, a count of 1 shows that the modules no longer
    // installed leave the lists, and 2 shows that one comes back.
    for (const uint32_t count : {4u, 1u, 2u}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(LirexSim_InstallModules(count), 0);

        libusb_device** list = nullptr;
        const ssize_t n = usb.get_device_list(nullptr, &list);
        ASSERT_EQ(n, static_cast<ssize_t>(2 * count));  // bulk and HID face a module
        for (ssize_t i = 0; i < n; ++i) {
            // The faces of a module are neighbours in the list: entries 0 and 1 belong to module
            // 1, entries 2 and 3 to module 2. The even entry is the bulk face.
            const uint32_t k = static_cast<uint32_t>(i / 2 + 1);
            libusb_device_descriptor d{};
            ASSERT_EQ(usb.get_device_descriptor(list[i], &d), 0);
            EXPECT_EQ(d.idProduct, i % 2 == 0 ? 0x0003 : 0x0004);
            EXPECT_EQ(usb.get_bus_number(list[i]), 1);
            uint8_t ports[7] = {};
            // A result of 1 means a path of one port, so the module sits directly on its bus and
            // the port number alone tells modules apart.
            ASSERT_EQ(usb.get_port_numbers(list[i], ports, 7), 1);
            EXPECT_EQ(ports[0], k);
            libusb_device_handle* handle = nullptr;
            ASSERT_EQ(usb.open(list[i], &handle), 0);
            unsigned char text[64] = {};
            ASSERT_GT(usb.get_string_descriptor_ascii(handle, d.iSerialNumber, text, sizeof text), 0);
            EXPECT_EQ(reinterpret_cast<char*>(text), serial_of(k));
            usb.close(handle);
        }
        // The 1 also drops the list's reference on each device, so the entries of list must not be
        // used after this.
        usb.free_device_list(list, 1);

        std::vector<lirex::platform::HidInterfaceInfo> interfaces;
        ASSERT_TRUE(hid.enumerate(&interfaces));
        ASSERT_EQ(interfaces.size(), count);
        std::vector<lirex::platform::VideoDeviceInfo> bridges;
        ASSERT_EQ(video.list_devices(bridges), 0);
        ASSERT_EQ(bridges.size(), count);
        for (uint32_t k = 1; k <= count; ++k) {
            // Bus 1 and port k joined, as in 1-2 for module 2. The HID and video lists have to
            // spell it the same way, so that the two can be matched to one module.
            const std::string port_path = "1-" + std::to_string(k);
            EXPECT_EQ(interfaces[k - 1].serial, serial_of(k));
            EXPECT_EQ(interfaces[k - 1].usb_port_path, port_path);
            EXPECT_EQ(bridges[k - 1].usb_serial, serial_of(k));
            EXPECT_EQ(bridges[k - 1].usb_port_path, port_path);
            // rfind with position 0 can only match at the start, so this is a prefix check; the
            // rest of the name is left open.
            EXPECT_EQ(bridges[k - 1].display_name.rfind("vid_04b4&pid_00c3 ", 0), 0u) << bridges[k - 1].display_name;
            // Module 1 is skipped because it would be compared with itself. The paths must differ
            // since a module is opened by its path.
            if (k > 1) {
                EXPECT_NE(interfaces[k - 1].path, interfaces[0].path);
                EXPECT_NE(bridges[k - 1].path, bridges[0].path);
            }
        }
    }
    // Both ends of the range are refused: at least one module, at most LIREX_SIM_MAX_MODULES.
    EXPECT_EQ(LirexSim_InstallModules(0), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(LirexSim_InstallModules(LIREX_SIM_MAX_MODULES + 1), LIREX_RC_INVALID_ARG);
}

// A command over module 2's HID face changes module 2 only; a fault of
// module 2 takes away its own face only.
TEST_F(VirtualModules, ALinkAndAFaultReachOnlyTheirOwnModule)
{
    ASSERT_EQ(LirexSim_InstallModules(2), 0);
    auto& hid = lirex::sim::hid_face();
    std::vector<lirex::platform::HidInterfaceInfo> interfaces;
    ASSERT_TRUE(hid.enumerate(&interfaces));
    ASSERT_EQ(interfaces.size(), 2u);
    // The list is in module order, so entry 1 is LXV-0002.
    auto second = hid.open(interfaces[1].path);
    ASSERT_NE(second, nullptr);

    // A HID report starts with its report number, which stays 0 here, followed by 64 data bytes.
    // The packet is therefore copied in from byte 1.
    Bytes report(65, 0);
    const Bytes set = command_packet(kSetSensingState, Params().u32(1).u8(0).bytes, 5);
    std::copy(set.begin(), set.end(), report.begin() + 1);
    ASSERT_EQ(second->write(report.data(), report.size(), 1000), lirex::platform::HidIo::Ok);
    uint8_t reply[65] = {};
    size_t got = 0;
    ASSERT_EQ(second->read(reply, sizeof reply, 2000, &got), lirex::platform::HidIo::Ok);
    const auto packets = packets_in(Bytes(reply, reply + got));
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, (Bytes{0x29, 0x29, 0x45, 0x00}));

    // Reads the state from the module's saved text, without going through a link. The newline in
    // the search text ties the match to the start of a line, and the 15 skipped characters are
    // that newline, the key and the space. A missing key gives "?", which fails the comparison.
    auto sensing_state_of = [](const std::string& serial) {
        char text[8192];
        size_t needed = 0;
        EXPECT_EQ(LirexSim_ModuleSaveState(serial.c_str(), text, sizeof text, &needed), 0);
        const std::string state(text);
        const auto at = state.find("\nsensing-state ");
        return at == std::string::npos ? std::string("?") : state.substr(at + 15, 1);
    };
    EXPECT_EQ(sensing_state_of("LXV-0002"), "1");
    EXPECT_EQ(sensing_state_of("LXV-0001"), "0");

    ASSERT_EQ(LirexSim_ModuleSetFault("LXV-0002", LIREX_SIM_FAULT_NO_HID_FACE, 1), 0);
    // Fills the same vector again; the earlier two entries must be replaced, not added to.
    ASSERT_TRUE(hid.enumerate(&interfaces));
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].serial, "LXV-0001");
    EXPECT_EQ(hid.open(interfaces[0].path) != nullptr, true);
}

TEST_F(VirtualModules, PerModuleFunctionsRefuseASerialNumberNoInstalledModuleHas)
{
    ASSERT_EQ(LirexSim_InstallModules(2), 0);
    const Lirex_TofPulsingConfig pulsing{0, 90, 2, 1, 0, 0};
    const uint8_t frame[4] = {1, 2, 3, 4};
    char text[8192];
    size_t needed = 0;
    // With two modules installed only LXV-0002 is accepted. LXV-0003 has the right form but is not
    // installed, and the others match no module.
    for (const char* serial : {"LXV-0002", "LXV-0003", "", "VM0000001", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(serial == nullptr ? "null" : serial);
        // The null test comes first because building a std::string from a null pointer is
        // undefined.
        const int32_t want = serial != nullptr && std::string(serial) == "LXV-0002" ? 0 : LIREX_RC_INVALID_ARG;
        EXPECT_EQ(LirexSim_ModuleSetFault(serial, LIREX_SIM_FAULT_NACK, 1), want);
        EXPECT_EQ(LirexSim_ModuleSetTofPulsingConfig(serial, &pulsing), want);
        EXPECT_EQ(LirexSim_ModuleSetTofDataFormat(serial, 2), want);
        EXPECT_EQ(LirexSim_ModulePushFrame(serial, frame, sizeof frame), want);
        EXPECT_EQ(LirexSim_ModuleSetCalibration(serial, frame, sizeof frame), want);
        EXPECT_EQ(LirexSim_ModuleSetSceneMotion(serial, 1, 7), want);
        EXPECT_EQ(LirexSim_ModuleSaveState(serial, text, sizeof text, &needed), want);
        // Runs last in the pass, so for LXV-0002 it undoes the settings made above. That is why
        // the data format is set once more after the loop, and why the fault reads 0 there.
        EXPECT_EQ(LirexSim_ModuleReset(serial), want);
    }
    // Module 2's settings went to module 2 alone.
    ASSERT_EQ(LirexSim_ModuleSetTofDataFormat("LXV-0002", 2), 0);
    // module_at counts from 0, so index 1 is LXV-0002.
    EXPECT_EQ(lirex::sim::module_at(1).tof().dataFormat, 2u);
    EXPECT_EQ(lirex::sim::virtual_module().tof().dataFormat, 1u);
    EXPECT_EQ(lirex::sim::module_at(1).faults().value(LIREX_SIM_FAULT_NACK), 0) << "the reset cleared it";
}

// Collects the first `wanted` frames a bridge streams.
class FrameCollector {
public:
    explicit FrameCollector(size_t wanted) : wanted_(wanted) {}
    // The sink runs while the test thread may be in wait(), so both take mutex_. It copies the
    // bytes of each frame it keeps and ignores frames after the wanted number, which leaves the
    // collected set unchanged from then on.
    lirex::platform::FrameSink sink()
    {
        return [this](const uint8_t* data, int32_t length, const lirex::platform::FrameStamp&) {
            std::lock_guard lock(mutex_);
            if (frames_.size() < wanted_) {
                frames_.emplace_back(data, data + length);
                changed_.notify_all();
            }
        };
    }
    std::vector<Bytes> wait()
    {
        std::unique_lock lock(mutex_);
        // The condition is tested under the lock before sleeping, so frames that came earlier
        // count at once. After ten seconds the wait gives up and fewer frames are returned; the
        // caller has to check the size.
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return frames_.size() >= wanted_; });
        return frames_;
    }

private:
    const size_t wanted_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> frames_;
};

// Each bridge streams its own module's scene: the still scene with its box
// in its own cell, or the live scene of its seed, frame after frame.
TEST_F(VirtualModules, EachBridgeStreamsItsOwnModulesScene)
{
    ASSERT_EQ(LirexSim_InstallModules(3), 0);
    // Only module 3 is set in motion, with seed 41; modules 1 and 2 keep the still scene.
    ASSERT_EQ(LirexSim_ModuleSetSceneMotion("LXV-0003", 1, 41), 0);
    auto& video = lirex::sim::video_bridge_backend();
    std::vector<lirex::platform::VideoDeviceInfo> bridges;
    ASSERT_EQ(video.list_devices(bridges), 0);
    ASSERT_EQ(bridges.size(), 3u);

    std::vector<std::unique_ptr<lirex::platform::CaptureDevice>> devices;
    std::vector<std::unique_ptr<FrameCollector>> collectors;
    for (const auto& bridge : bridges) {
        int error = 0;
        devices.push_back(video.open(bridge, &error));
        ASSERT_NE(devices.back(), nullptr) << error;
        collectors.push_back(std::make_unique<FrameCollector>(3));
        ASSERT_EQ(devices.back()->start_streaming(collectors.back()->sink()), 0);
    }
    // 960 x 180 samples of two bytes, 345600 bytes a frame.
    const size_t bytes = 960 * 180 * 2;  // the first default format
    for (uint32_t k = 1; k <= 3; ++k) {
        SCOPED_TRACE(k);
        // Waits before stopping, because a stream stopped first might not have delivered its three
        // frames.
        const auto frames = collectors[k - 1]->wait();
        devices[k - 1]->stop_streaming();
        ASSERT_EQ(frames.size(), 3u);
        // module_at counts from 0 while scene_setup_of_module is given the number from 1, so both
        // k - 1 and k are right here.
        lirex::sim::VirtualModule& module = lirex::sim::module_at(k - 1);
        const auto settings = lirex::sim::settings_for_format(module.tof(), {960, 180, 16, 33333});
        lirex::sim::SceneSetup setup = lirex::sim::scene_setup_of_module(k);
        // Repeats what was set on module 3 above; the expected frames match only if both the
        // motion and the seed agree.
        setup.live = k == 3;
        setup.seed = 41;
        // n is also the frame number given to the renderer, so the stream has to begin with frame
        // 0 and skip none.
        for (uint64_t n = 0; n < frames.size(); ++n) {
            EXPECT_EQ(frames[n], lirex::sim::render_scene(settings, bytes, lirex::sim::InterleaveBy::Module, setup, n))
                << "frame " << n;
        }
        if (k == 1) {
            EXPECT_EQ(frames[0], lirex::sim::render_scene(settings, bytes, lirex::sim::InterleaveBy::Module))
                << "module 1 keeps the scene of a single module";
        }
    }
    // The comparisons above would also hold if both modules had the same scene; this shows that
    // they differ. The collector still has its frames, so wait() returns at once.
    EXPECT_NE(collectors[0]->wait()[0], collectors[1]->wait()[0]);
}

}  // namespace
