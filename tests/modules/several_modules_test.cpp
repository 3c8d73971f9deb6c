// Several virtual modules in one process, each opened by its serial
// number: its own settings, its own replies, its own stream and scene, and
// a close that touches no other module.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"
#include "platform/time_limits_test_seam.h"
#include "sim/video/video_scene.h"
#include "support/reply_drain.h"

namespace {

std::string serial_of(uint32_t k)
{
    char text[16];
    std::snprintf(text, sizeof text, "LXV-%04u", k);
    return text;
}

// The sim's own record of one module's settings line ("dout-b-scale 7").
std::string sim_setting(const std::string& serial, const std::string& name)
{
    std::vector<char> text(1 << 18);
    size_t needed = 0;
    EXPECT_EQ(LirexSim_ModuleSaveState(serial.c_str(), text.data(), text.size(), &needed), 0);
    const std::string state(text.data());
    const auto at = state.find("\n" + name + " ");
    if (at == std::string::npos) {
        return "?";
    }
    const auto from = at + name.size() + 2;
    return state.substr(from, state.find('\n', from) - from);
}

struct HeldFrame {
    Lirex_Frame* frame = nullptr;
    ~HeldFrame() { Lirex_ReleaseFrame(frame); }
};

class SeveralModules : public testing::Test {
protected:
    void install(uint32_t count)
    {
        count_ = count;
        ASSERT_EQ(LirexSim_InstallModules(count), 0);
        for (uint32_t k = 1; k <= count; ++k) {
            ASSERT_EQ(LirexSim_ModuleReset(serial_of(k).c_str()), 0);
        }
        ASSERT_EQ(Lirex_OpenLibrary(&lib_), 0);
    }
    // Opens modules 1..count by serial number.
    void open_all()
    {
        modules_.assign(count_, nullptr);
        connections_.assign(count_, nullptr);
        for (uint32_t k = 1; k <= count_; ++k) {
            ASSERT_EQ(Lirex_OpenModule(lib_, serial_of(k).c_str(), &modules_[k - 1]), 0) << k;
            ASSERT_EQ(Lirex_ModuleConnection(modules_[k - 1], &connections_[k - 1]), 0);
        }
    }
    void TearDown() override
    {
        for (Lirex_Module* m : modules_) {
            if (m != nullptr) {
                Lirex_CloseModule(m);
            }
        }
        if (lib_ != nullptr) {
            EXPECT_EQ(Lirex_CloseLibrary(lib_), 0);
        }
        Lirex_SetUsbSerialNumber("");
        for (uint32_t k = 1; k <= count_; ++k) {
            LirexSim_ModuleReset(serial_of(k).c_str());
        }
        LirexSim_Uninstall();
    }

    lirex::limits::test::ScopedShortLimits limits_{20, 10};
    lirex::test::ScopedReplyDrain drain_{0};
    void* lib_ = nullptr;
    uint32_t count_ = 0;
    std::vector<Lirex_Module*> modules_;
    std::vector<void*> connections_;
};

class ModuleCounts : public SeveralModules, public testing::WithParamInterface<uint32_t> {};

// Every module is listed with its faces, port path and video node before
// any is opened; the count is the total also when the records are fewer.
TEST_P(ModuleCounts, EnumerationListsEveryModuleWithItsFaces)
{
    install(GetParam());
    uint32_t count = 0;
    ASSERT_EQ(Lirex_EnumerateModules(lib_, nullptr, 0, &count), 0);
    EXPECT_EQ(count, GetParam());
    std::vector<Lirex_ModuleInfo> infos(GetParam() + 1);
    ASSERT_EQ(Lirex_EnumerateModules(lib_, infos.data(), 1, &count), 0);
    EXPECT_EQ(count, GetParam()) << "the total, not the records filled";
    EXPECT_EQ(infos[1].serialNumber[0], '\0') << "nothing past the capacity";
    ASSERT_EQ(Lirex_EnumerateModules(lib_, infos.data(), static_cast<uint32_t>(infos.size()), &count), 0);
    std::vector<std::string> nodes;
    for (uint32_t k = 1; k <= GetParam(); ++k) {
        const Lirex_ModuleInfo& info = infos[k - 1];
        SCOPED_TRACE(info.serialNumber);
        EXPECT_EQ(info.serialNumber, serial_of(k));
        EXPECT_EQ(info.faces,
                  unsigned{LIREX_MODULE_FACE_USB_BULK | LIREX_MODULE_FACE_USB_HID | LIREX_MODULE_FACE_VIDEO_BRIDGE});
        EXPECT_EQ(info.usbPortPath, "1-" + std::to_string(k));
        EXPECT_NE(info.videoNode[0], '\0');
        nodes.emplace_back(info.videoNode);
    }
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ(std::unique(nodes.begin(), nodes.end()), nodes.end()) << "one bridge a module";

    EXPECT_EQ(Lirex_EnumerateModules(lib_, nullptr, 1, &count), LIREX_RC_INVALID_ARG);
    EXPECT_EQ(Lirex_EnumerateModules(lib_, infos.data(), 1, nullptr), LIREX_RC_INVALID_ARG);
}

// Opened by serial number and each set to settings of its own, every
// module keeps its own: as the library reads them back, as the module holds
// them, and in its pipeline's layout.
TEST_P(ModuleCounts, ModulesOpenedBySerialNumberKeepTheirOwnSettings)
{
    install(GetParam());
    Lirex_Module* any = nullptr;
    EXPECT_EQ(Lirex_OpenModule(lib_, nullptr, &any), LIREX_RC_INVALID_ARG) << "several modules: name one";
    EXPECT_EQ(Lirex_OpenModule(lib_, "LXV-0099", &any), LIREX_RC_FAILURE) << "no such module";
    EXPECT_EQ(any, nullptr);
    open_all();
    EXPECT_EQ(Lirex_OpenModule(lib_, serial_of(1).c_str(), &any), LIREX_RC_ALREADY_OPEN);

    for (uint32_t k = 1; k <= GetParam(); ++k) {
        void* c = connections_[k - 1];
        ASSERT_EQ(Lirex_SetDOutBScale(c, 100 * k, 0), 0);
        ASSERT_EQ(Lirex_SetTxFallRise(c, k, 15 - k, 0), 0);
        Lirex_TofPulsingConfig config{};
        ASSERT_EQ(Lirex_GetTofPulsingConfig(c, &config, 0), 0);
        config.pulsesPerLine = static_cast<uint16_t>(100 + k);
        ASSERT_EQ(Lirex_SetTofPulsingConfig(c, &config, 0), 0);
    }
    for (uint32_t k = 1; k <= GetParam(); ++k) {
        SCOPED_TRACE(serial_of(k));
        void* c = connections_[k - 1];
        uint32_t scale = 0, fall = 0, rise = 0;
        ASSERT_EQ(Lirex_GetDOutBScale(c, &scale, 0), 0);
        EXPECT_EQ(scale, 100 * k);
        ASSERT_EQ(Lirex_GetTxFallRise(c, &fall, &rise, 0), 0);
        EXPECT_EQ(fall, k);
        EXPECT_EQ(rise, 15 - k);
        EXPECT_EQ(sim_setting(serial_of(k), "dout-b-scale"), std::to_string(100 * k));
        Lirex_PulsingInfo layout{};
        ASSERT_EQ(Lirex_ModuleGetPulsingInfo(modules_[k - 1], &layout), 0);
        EXPECT_EQ(layout.pulses, 100 + k);
    }
}

// Threads commanding every module at once each get their own module's
// replies.
TEST_P(ModuleCounts, ThreadsCommandingAllModulesAtOnceGetTheirOwnReplies)
{
    install(GetParam());
    open_all();
    for (uint32_t k = 1; k <= GetParam(); ++k) {
        ASSERT_EQ(Lirex_SetDOutBScale(connections_[k - 1], 1000 + k, 0), 0);
    }
    constexpr int kThreadsPerModule = 2;
    constexpr int kRounds = 25;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (uint32_t k = 1; k <= GetParam(); ++k) {
        for (int t = 0; t < kThreadsPerModule; ++t) {
            threads.emplace_back([&, k, t] {
                void* c = connections_[k - 1];
                for (int round = 0; round < kRounds; ++round) {
                    uint32_t scale = 0, fall = 0, rise = 0;
                    if (t == 0) {
                        failed += Lirex_GetDOutBScale(c, &scale, 0) != 0;
                        wrong += scale != 1000 + k;
                    } else {
                        // Writes the values the module holds already, so
                        // that every reply is predictable.
                        failed += Lirex_SetTxFallRise(c, k, k, 0) != 0;
                        failed += Lirex_GetTxFallRise(c, &fall, &rise, 0) != 0;
                        wrong += fall != k || rise != k;
                    }
                }
            });
        }
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// The cell of the 3 x 3 grid whose centre stands out from the wall: where
// the frame's box is ({9, 9} unless exactly one cell does).
std::pair<uint32_t, uint32_t> box_cell(const Lirex_Frame* frame, const Lirex_FrameInfo& info)
{
    std::vector<float> points(4 * size_t{info.pixels});
    EXPECT_EQ(Lirex_FrameGetPoints(frame, points.data(), info.pixels), 0);
    float z[3][3];
    for (uint32_t r = 0; r < 3; ++r) {
        for (uint32_t c = 0; c < 3; ++c) {
            const uint32_t row = info.lines * (2 * r + 1) / 6, column = info.pulses * (2 * c + 1) / 6;
            z[r][c] = points[4 * (size_t{row} * info.pulses + column) + 2];
        }
    }
    // The scene's wall is at z = 0 and its box 60 mm in front of it.
    std::pair<uint32_t, uint32_t> found{9, 9};
    int off_wall = 0;
    for (uint32_t r = 0; r < 3; ++r) {
        for (uint32_t c = 0; c < 3; ++c) {
            if (std::fabs(z[r][c]) > 0.03f) {
                found = {r, c};
                ++off_wall;
            }
        }
    }
    return off_wall == 1 ? found : std::pair<uint32_t, uint32_t>{9, 9};
}

// Every module streams at once, in presets of its own; each frame carries
// its module's serial number, its module's layout and its module's scene.
TEST_P(ModuleCounts, AllModulesStreamAtOnceEachFrameFromItsOwnModule)
{
    install(GetParam());
    open_all();
    const auto preset_of = [](uint32_t k) { return k % 2 == 1 ? 20u : 50u; };
    for (uint32_t k = 1; k <= GetParam(); ++k) {
        ASSERT_EQ(Lirex_ModuleStartStreaming(modules_[k - 1], preset_of(k)), 0) << k;
    }
    std::vector<std::thread> readers;
    std::vector<std::string> faults(GetParam());
    for (uint32_t k = 1; k <= GetParam(); ++k) {
        readers.emplace_back([&, k] {
            const auto setup = lirex::sim::scene_setup_of_module(k);
            const uint32_t pulses = preset_of(k) == 20 ? 480 : 720;
            for (int n = 0; n < 5 && faults[k - 1].empty(); ++n) {
                HeldFrame held;
                // Every other module's frames go through the other calls.
                const LIREX_RC rc = k % 2 == 0 ? Lirex_AcquireFrame(connections_[k - 1], 5000, &held.frame)
                                               : Lirex_ModuleAcquireFrame(modules_[k - 1], 5000, &held.frame);
                Lirex_FrameInfo info{};
                if (rc != 0 || Lirex_FrameGetInfo(held.frame, &info) != 0) {
                    faults[k - 1] = "acquire gave " + std::to_string(rc);
                } else if (info.moduleSerial != serial_of(k)) {
                    faults[k - 1] = std::string("frame of ") + info.moduleSerial;
                } else if (info.pulses != pulses) {
                    faults[k - 1] = "width " + std::to_string(info.pulses);
                } else if (box_cell(held.frame, info) !=
                           std::pair<uint32_t, uint32_t>{setup.boxRowThird, setup.boxColumnThird}) {
                    faults[k - 1] = "another module's scene";
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (uint32_t k = 1; k <= GetParam(); ++k) {
        EXPECT_EQ(faults[k - 1], "") << serial_of(k);
        EXPECT_EQ(Lirex_ModuleStopStreaming(modules_[k - 1]), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(TwoAndFour, ModuleCounts, testing::Values(2u, 4u),
                         [](const auto& info) { return std::to_string(info.param) + "Modules"; });

// Closing one module while all stream: its frame wait ends with -10 and
// the others' frames go on without a gap in their sequence.
TEST_F(SeveralModules, ClosingOneWhileOthersStreamLeavesTheirFramesWithoutAGap)
{
    install(4);
    open_all();
    for (Lirex_Module* m : modules_) {
        ASSERT_EQ(Lirex_ModuleStartStreaming(m, 20), 0);
    }
    std::atomic<bool> closed{false};
    std::atomic<int> before_close{0};
    std::vector<std::string> faults(4);
    std::vector<LIREX_RC> last(4, 0);
    std::vector<std::thread> readers;
    for (uint32_t i = 0; i < 4; ++i) {
        readers.emplace_back([&, i] {
            uint64_t previous = 0;
            int taken = 0, after_close = 0;
            bool counted = false;
            while (after_close < 10) {
                HeldFrame held;
                const LIREX_RC rc = Lirex_ModuleAcquireFrame(modules_[i], 5000, &held.frame);
                if (rc != 0) {
                    last[i] = rc;
                    return;
                }
                Lirex_FrameInfo info{};
                Lirex_FrameGetInfo(held.frame, &info);
                // Frames the host queue dropped for a slow reader are
                // counted; any other jump is a gap in the stream.
                if (taken > 0 && info.sequence != previous + 1 + info.droppedBefore) {
                    faults[i] = "sequence " + std::to_string(previous) + " then " + std::to_string(info.sequence);
                }
                previous = info.sequence;
                if (++taken == 3 && !counted) {
                    counted = true;
                    ++before_close;
                }
                after_close += closed.load() ? 1 : 0;
            }
        });
    }
    // Module 1 goes once every reader has its first frames.
    while (before_close.load() < 4) {
        std::this_thread::yield();
    }
    ASSERT_EQ(Lirex_CloseModule(modules_[0]), 0);
    closed = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(last[0], LIREX_RC_NOT_CONNECTED);
    for (uint32_t i = 1; i < 4; ++i) {
        EXPECT_EQ(faults[i], "") << serial_of(i + 1);
        EXPECT_EQ(last[i], 0) << serial_of(i + 1);
    }
    // The closed handle stays refused; keep it out of the tear-down.
    Lirex_Module* gone = modules_[0];
    modules_[0] = nullptr;
    EXPECT_EQ(Lirex_CloseModule(gone), LIREX_RC_NOT_CONNECTED);
}

// A closed module's handle and connection, and handles that were never
// the library's, are refused with -10 by every kind of call.
TEST_F(SeveralModules, ClosedAndUnknownHandlesAreRefused)
{
    install(2);
    open_all();
    Lirex_Module* gone = modules_[0];
    void* gone_connection = connections_[0];
    ASSERT_EQ(Lirex_CloseModule(gone), 0);
    modules_[0] = nullptr;
    int unknown_object = 0;
    auto* unknown = reinterpret_cast<Lirex_Module*>(&unknown_object);

    for (Lirex_Module* m : {gone, unknown, static_cast<Lirex_Module*>(nullptr)}) {
        SCOPED_TRACE(m == gone ? "closed" : m == unknown ? "unknown" : "null");
        void* connection = &unknown_object;
        Lirex_PulsingInfo layout{};
        HeldFrame held;
        EXPECT_EQ(Lirex_ModuleConnection(m, &connection), LIREX_RC_NOT_CONNECTED);
        EXPECT_EQ(connection, nullptr);
        EXPECT_EQ(Lirex_ModuleStartStreaming(m, 20), LIREX_RC_NOT_CONNECTED);
        EXPECT_EQ(Lirex_ModuleStopStreaming(m), LIREX_RC_NOT_CONNECTED);
        EXPECT_EQ(Lirex_ModuleAcquireFrame(m, 10, &held.frame), LIREX_RC_NOT_CONNECTED);
        EXPECT_EQ(Lirex_ModuleGetPulsingInfo(m, &layout), LIREX_RC_NOT_CONNECTED);
        EXPECT_EQ(Lirex_CloseModule(m), LIREX_RC_NOT_CONNECTED);
    }
    for (void* c : {gone_connection, static_cast<void*>(&unknown_object)}) {
        uint32_t state = 0;
        HeldFrame held;
        EXPECT_EQ(Lirex_GetSensingState(c, &state, 0), LIREX_RC_NOT_CONNECTED);
        EXPECT_EQ(Lirex_SetDOutBScale(c, 1, 0), LIREX_RC_NOT_CONNECTED);
        EXPECT_EQ(Lirex_AcquireFrame(c, 10, &held.frame), LIREX_RC_NOT_CONNECTED);
    }
    // The other module is untouched, and its module can be opened again.
    uint32_t state = 9;
    EXPECT_EQ(Lirex_GetSensingState(connections_[1], &state, 0), 0);
    ASSERT_EQ(Lirex_OpenModule(lib_, serial_of(1).c_str(), &modules_[0]), 0);
    ASSERT_EQ(Lirex_ModuleConnection(modules_[0], &connections_[0]), 0);
    EXPECT_EQ(Lirex_GetSensingState(connections_[0], &state, 0), 0);
}

// One module present: null opens it.
TEST_F(SeveralModules, TheOnlyModuleOpensWithoutASerialNumber)
{
    install(1);
    Lirex_Module* only = nullptr;
    ASSERT_EQ(Lirex_OpenModule(lib_, nullptr, &only), 0);
    modules_.push_back(only);
    void* connection = nullptr;
    ASSERT_EQ(Lirex_ModuleConnection(only, &connection), 0);
    uint32_t state = 9;
    EXPECT_EQ(Lirex_GetSensingState(connection, &state, 0), 0);
}

// The default module's startup reads succeed while the application holds
// its USB link, and while another module is open by serial number.
TEST_F(SeveralModules, StartupReadsSucceedWhileTheApplicationHoldsAUsbLink)
{
    install(2);
    void* usb = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(lib_, Lirex_USBInfo{4, "app"}, &usb), 0);
    EXPECT_EQ(Lirex_GetStartupInfoFromUnit(), LIREX_RC_SUCCESS);
    Lirex_Module* second = nullptr;
    ASSERT_EQ(Lirex_OpenModule(lib_, serial_of(2).c_str(), &second), 0);
    modules_.push_back(second);
    EXPECT_EQ(Lirex_GetStartupInfoFromUnit(), LIREX_RC_SUCCESS);
    EXPECT_EQ(Lirex_CloseConnection(usb), 0);
    EXPECT_EQ(Lirex_GetStartupInfoFromUnit(), LIREX_RC_SUCCESS);
}

// A module without its bulk face is listed with what it has and opens
// over its own HID face; its commands reach it alone.
TEST_F(SeveralModules, AModuleWithoutItsBulkFaceOpensOverItsHidFace)
{
    install(2);
    ASSERT_EQ(LirexSim_ModuleSetFault(serial_of(2).c_str(), LIREX_SIM_FAULT_NO_BULK_FACE, 1), 0);
    Lirex_ModuleInfo infos[2]{};
    uint32_t count = 0;
    ASSERT_EQ(Lirex_EnumerateModules(lib_, infos, 2, &count), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(infos[1].serialNumber, serial_of(2).c_str());
    EXPECT_EQ(infos[1].faces, unsigned{LIREX_MODULE_FACE_USB_HID | LIREX_MODULE_FACE_VIDEO_BRIDGE});
    open_all();
    ASSERT_EQ(Lirex_SetDOutBScale(connections_[1], 321, 0), 0);
    EXPECT_EQ(sim_setting(serial_of(2), "dout-b-scale"), "321");
    EXPECT_NE(sim_setting(serial_of(1), "dout-b-scale"), "321");
}

// The default module is the USB module chosen by serial number: its
// commands and its bridge, not the first bridge found.
TEST_F(SeveralModules, TheDefaultModuleIsTheChosenUsbModuleBridgeIncluded)
{
    ASSERT_EQ(Lirex_SetUsbSerialNumber(serial_of(2).c_str()), 0);
    install(2);
    void* usb = nullptr;
    ASSERT_EQ(Lirex_OpenConnectionUsb(lib_, Lirex_USBInfo{4, "app"}, &usb), 0);
    ASSERT_EQ(Lirex_SetDOutBScale(usb, 222, 0), 0);
    EXPECT_EQ(sim_setting(serial_of(2), "dout-b-scale"), "222");
    ASSERT_EQ(Lirex_TofStartStreaming(20), 0);
    HeldFrame held;
    ASSERT_EQ(Lirex_AcquireFrame(usb, 5000, &held.frame), 0);
    Lirex_FrameInfo info{};
    ASSERT_EQ(Lirex_FrameGetInfo(held.frame, &info), 0);
    const auto setup = lirex::sim::scene_setup_of_module(2);
    EXPECT_EQ(box_cell(held.frame, info), (std::pair<uint32_t, uint32_t>{setup.boxRowThird, setup.boxColumnThird}));
    EXPECT_STREQ(info.moduleSerial, serial_of(2).c_str());
    EXPECT_EQ(Lirex_CloseConnection(usb), 0);
    HeldFrame without_link;
    ASSERT_EQ(Lirex_AcquireFrame(nullptr, 5000, &without_link.frame), 0);
    ASSERT_EQ(Lirex_FrameGetInfo(without_link.frame, &info), 0);
    EXPECT_STREQ(info.moduleSerial, serial_of(2).c_str()) << "named by the serial number chosen";
    EXPECT_EQ(Lirex_TofStopStreaming(), 0);
}

}  // namespace
