/*
 * Runs DSCapture against a scripted backend and checks three things: the returned code, the text
 * printed and what reached the fake device. The fixture prepares one working bridge device; a test
 * changes that script, calls Init to build the graph, then calls the operation under test. Results
 * depend on whether the graph still stands: Init failures and failed control requests release it,
 * while a refused format or a failed start keeps it. Failure messages carry a point number, so an
 * exact match shows which check answered.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "capture/fake_capture_backend.h"
#include "toflib/DSCapture.h"

namespace {

using krel::toflib::DSCapture;
using krel::toflib::HRESULT;
using namespace lirex::test;
namespace tl = krel::toflib;

// Member order matters: backend is declared first and so destroyed last, after capture has
// released its device and selected has undone the selection. The constructor body runs once all
// members exist, so tests may still change the script up to their call of Init.
class DSCaptureTest : public ::testing::Test {
protected:
    DSCaptureTest() { script_bridge(backend); }

    // Runs fn with standard output captured and returns what it printed.
    std::string printed(const std::function<void()>& fn)
    {
        ::testing::internal::CaptureStdout();
        // An ASSERT inside fn leaves only fn, not the calling test, so the test goes on after it
        // fails. Calls must not nest, since gtest allows one capture of standard output at a time.
        fn();
        return ::testing::internal::GetCapturedStdout();
    }

    FakeCaptureBackend backend;
    ScopedCaptureBackend selected{backend};
    DSCapture capture;
};

// Builds the line DSCapture prints for a failure, with its trailing space and newline, because
// most callers compare the whole output. The code prints in lower-case hex: the result for
// -EACCES, 0x8007000D, appears as 0x8007000d.
std::string failure_line(const char* op, int point, HRESULT hr)
{
    char text[128];
    std::snprintf(text, sizeof text, "<ERROR> %s() line == %d, Error code = 0x%.2x. \n", op, point,
                  static_cast<unsigned>(hr));
    return text;
}

TEST_F(DSCaptureTest, SecondDeviceMatchedByDisplayNameOnly)
{
    backend.devices = {{"vid_046d&pid_0825 /dev/video0", "/dev/video0"},
                       {"vid_04b4&pid_00c3 /dev/video2", "/dev/video2"}};
    const std::string out = printed([&] { EXPECT_EQ(capture.Init(), tl::S_OK); });
    // Exactly one entry: the device with other ids was passed over without being opened.
    EXPECT_EQ(backend.opened, std::vector<std::string>{"/dev/video2"});
    EXPECT_NE(out.find("DSCapture::FindFX3DeviceMoniker() : <INFO> Found CX3 Device at:\n"
                       "vid_04b4&pid_00c3 /dev/video2\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(capture.initialised());
    EXPECT_TRUE(capture.extension_unit_found());
    // This is the id script_bridge gives the unit, not its position in the node list, which is 1.
    EXPECT_EQ(capture.extension_node(), 5);
}

TEST_F(DSCaptureTest, UpperCaseIdsDoNotMatch)
{
    backend.devices = {{"VID_04B4&PID_00C3 /dev/video0", "/dev/video0"}};
    const std::string out = printed([&] { EXPECT_EQ(capture.Init(), tl::E_HANDLE); });
    // A list without a match fails at point 211 with E_HANDLE, whereas an empty list fails at 206
    // with VFW_E_NOT_FOUND.
    EXPECT_EQ(out, failure_line("DSCapture::Init", 211, tl::E_HANDLE));
    EXPECT_TRUE(backend.opened.empty());
    EXPECT_FALSE(capture.initialised());
}

// Each failing step of Init prints its point, releases and returns its code.
TEST_F(DSCaptureTest, InitFailurePoints)
{
    // One way for Init to fail: script breaks a single thing in a backend that otherwise works,
    // and op, point and hr are the message and result expected from it.
    struct Case {
        const char* what;
        std::function<void(FakeCaptureBackend&)> script;
        const char* op;
        int point;
        HRESULT hr;
    };
    const std::vector<Case> cases = {
        {"listing fails", [](auto& b) { b.list_rc = -EACCES; }, "DSCapture::Init", 206,
         tl::hresult_from_errno(-EACCES)},
        {"no device", [](auto& b) { b.devices.clear(); }, "DSCapture::Init", 206,
         tl::VFW_E_NOT_FOUND},
        {"open fails", [](auto& b) { b.open_error = -EBUSY; }, "DSCapture::Init", 223,
         tl::hresult_from_errno(-EBUSY)},
        {"no capture", [](auto& b) { b.state->check_capture_rc = -ENOTSUP; }, "DSCapture::Init",
         245, tl::hresult_from_errno(-ENOTSUP)},
        {"descriptors unreadable", [](auto& b) { b.state->topology_rc = -ENOENT; },
         "DSCapture::FindExtensionUnit", 475, tl::hresult_from_errno(-ENOENT)},
        {"no units", [](auto& b) { b.state->nodes.clear(); }, "DSCapture::FindExtensionUnit", 478,
         tl::E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeCaptureBackend fresh;
        script_bridge(fresh);
        c.script(fresh);
        // Selections do not nest: at the end of the round the real backend is selected, not the
        // fixture's. That is why each case has its own component and the fixture's capture stays
        // unused in this test.
        ScopedCaptureBackend use(fresh);
        DSCapture component;
        const std::string out = printed([&] { EXPECT_EQ(component.Init(), c.hr); });
        // Searched for instead of compared whole, because Init may print other lines as well, such
        // as the one naming the device it found.
        EXPECT_NE(out.find(failure_line(c.op, c.point, c.hr)), std::string::npos) << out;
        EXPECT_FALSE(component.initialised());
        // Released: the graph refuses work until a new Init.
        printed([&] { EXPECT_EQ(component.Run(), tl::HRESULT_INVALID_STATE); });
    }
    // EACCES is 13, or 0xD, and lands in the low bits under 0x8007. Pinning the number keeps the
    // cases above from only comparing the conversion with itself.
    EXPECT_EQ(tl::hresult_from_errno(-EACCES), static_cast<HRESULT>(0x8007000D));
}

TEST_F(DSCaptureTest, MissingExtensionUnitStillStreamsButRefusesProperties)
{
    // Node 3 is an extension unit but carries another GUID, so the subtype alone must not be
    // enough for a match.
    backend.state->nodes = {{1, 0x02, {}}, {2, 0x05, {}},
                            {3, lirex::platform::kExtensionUnitSubtype, {1, 2, 3}}};
    printed([&] { EXPECT_EQ(capture.Init(), tl::S_OK); });
    EXPECT_FALSE(capture.extension_unit_found());
    // A marker value: the refused read must leave the caller's byte as it was.
    uint8_t value = 0xAB;
    const std::string out =
        printed([&] { EXPECT_EQ(capture.get_CCI_Property(1, &value), tl::E_NOTIMPL); });
    EXPECT_EQ(out, failure_line("DSCapture::get_CCI_Property", 551, tl::E_NOTIMPL));
    EXPECT_EQ(value, 0xAB);
    // The refusal released the graph too, so a new Init is needed before streaming.
    EXPECT_FALSE(capture.initialised());
}

TEST_F(DSCaptureTest, OperationsBeforeInitArePrintedRefusals)
{
    std::vector<toflib_stream_format> formats;
    std::vector<lirex::platform::Guid> subtypes;
    std::string out = printed(
        [&] { EXPECT_EQ(capture.QueryStreamFormats(formats, subtypes), tl::HRESULT_INVALID_STATE); });
    EXPECT_EQ(out, failure_line("DSCapture::QueryStreamFormats", 330, tl::HRESULT_INVALID_STATE));
    out = printed([&] { EXPECT_EQ(capture.Run(), tl::HRESULT_INVALID_STATE); });
    EXPECT_EQ(out, failure_line("DSCapture::Run", 440, tl::HRESULT_INVALID_STATE));
    out = printed([&] {
        EXPECT_EQ(capture.SetStreamFormat(toflib_stream_format{}, {}), tl::HRESULT_INVALID_STATE);
    });
    EXPECT_EQ(out, failure_line("DSCapture::SetStreamFormat", 388, tl::HRESULT_INVALID_STATE));
    // Stop refuses silently.
    out = printed([&] { EXPECT_EQ(capture.Stop(), tl::HRESULT_INVALID_STATE); });
    EXPECT_EQ(out, "");
}

TEST_F(DSCaptureTest, ListsPlainFormatsInOrderWithMicrosecondIntervals)
{
    // Placed second in the list, so that skipping it must close the gap without disturbing the
    // order of the plain formats.
    lirex::platform::CaptureFormat compressed = plain_format(1280, 720, 0, 333333, 0x47504A4D);
    compressed.plain_video = false;
    backend.state->formats = {plain_format(960, 180, 16, 333333), compressed,
                              plain_format(1440, 360, 16, 500000),
                              plain_format(640, 480, 8, 666666, 0x59455247)};
    printed([&] { ASSERT_EQ(capture.Init(), tl::S_OK); });
    // Starts with a stale entry: the query must replace the list, giving 3 entries and not 4.
    std::vector<toflib_stream_format> formats{{1, 1, 1, 1}};
    std::vector<lirex::platform::Guid> subtypes;
    ASSERT_EQ(capture.QueryStreamFormats(formats, subtypes), tl::S_OK);
    ASSERT_EQ(formats.size(), 3u);
    ASSERT_EQ(subtypes.size(), 3u);
    // The device's intervals are in units of 100 ns and are divided by 10 with the remainder cut
    // off: 666666 becomes 66666, not 66667.
    const toflib_stream_format expected[] = {
        {960, 180, 16, 33333}, {1440, 360, 16, 50000}, {640, 480, 8, 66666}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(formats[i].FrameWidth, expected[i].FrameWidth) << i;
        EXPECT_EQ(formats[i].FrameHeight, expected[i].FrameHeight) << i;
        EXPECT_EQ(formats[i].PixelBitCount, expected[i].PixelBitCount) << i;
        EXPECT_EQ(formats[i].AvgTimePerFrame, expected[i].AvgTimePerFrame) << i;
    }
    // The two lists run in parallel, so index 2 is the 640 x 480 x 8 format in both.
    EXPECT_EQ(lirex::platform::guid_first_field(subtypes[2]), 0x59455247u);
    // The FOURCC subtype layout.
    const lirex::platform::Guid yuyv = {'Y', 'U', 'Y', 'V', 0x00, 0x00, 0x10, 0x00,
                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(subtypes[0], yuyv);
}

TEST_F(DSCaptureTest, SetStreamFormatSelectsTheMatchingTypeOrFailsKeepingTheGraph)
{
    // The two formats differ only in their interval, so the interval alone decides which is
    // picked.
    backend.state->formats = {plain_format(640, 480, 16, 333333),
                              plain_format(640, 480, 16, 666666)};
    printed([&] { ASSERT_EQ(capture.Init(), tl::S_OK); });
    const auto yuyv = lirex::platform::fourcc_subtype(0x56595559);

    // The request is in microseconds and meets the device's 666666 after the same cut to 66666.
    // The device is then given its own exact value back, not 66666 times 10.
    EXPECT_EQ(capture.SetStreamFormat({640, 480, 16, 66666}, yuyv), tl::S_OK);
    ASSERT_EQ(backend.state->set_calls.size(), 1u);
    EXPECT_EQ(backend.state->set_calls[0].interval_100ns, 666666u);

    // The first request has an interval no format offers; the second has a listed size and
    // interval but another subtype. Both fail before the device is asked, so set_calls stays at 1.
    const std::string out = printed([&] {
        EXPECT_EQ(capture.SetStreamFormat({640, 480, 16, 50000}, yuyv), tl::E_FAIL);
        EXPECT_EQ(capture.SetStreamFormat({640, 480, 16, 33333},
                                          lirex::platform::fourcc_subtype(0x59455247)),
                  tl::E_FAIL);
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(capture.initialised());
    EXPECT_EQ(backend.state->set_calls.size(), 1u);

    // Now the format matches and the device itself refuses. The caller gets plain E_FAIL instead
    // of a code made from EINVAL, and the graph is kept.
    backend.state->set_format_rc = -EINVAL;
    EXPECT_EQ(capture.SetStreamFormat({640, 480, 16, 33333}, yuyv), tl::E_FAIL);
    EXPECT_TRUE(capture.initialised());
}

TEST_F(DSCaptureTest, PropertiesGoToTheExtensionUnitNode)
{
    printed([&] { ASSERT_EQ(capture.Init(), tl::S_OK); });
    uint8_t value = 0;
    EXPECT_EQ(capture.get_CCI_Property(1, &value), tl::S_OK);
    EXPECT_EQ(value, 0x11);
    EXPECT_EQ(capture.set_CCI_Property(1, 0x5A), tl::S_OK);
    EXPECT_EQ(capture.get_CCI_Property(1, &value), tl::S_OK);
    EXPECT_EQ(value, 0x5A);

    // The length request answers with the byte count: written, S_OK.
    uint32_t size = 0;
    EXPECT_EQ(capture.get_CCI_PropertySize(2, &size), tl::S_OK);
    EXPECT_EQ(size, 2u);
    // The fake does not check the unit id, it only records it, so a request sent to a wrong unit
    // would show here and nowhere else.
    for (uint8_t unit : backend.state->xu_units) {
        EXPECT_EQ(unit, 5);
    }

    // A two-byte control read as one byte: point 575 with E_FAIL.
    const std::string out =
        printed([&] { EXPECT_EQ(capture.get_CCI_Property(2, &value), tl::E_FAIL); });
    EXPECT_EQ(out, failure_line("DSCapture::get_CCI_Property", 575, tl::E_FAIL));
    // A failed control request releases the graph, unlike a failed SetStreamFormat.
    EXPECT_FALSE(capture.initialised());
}

TEST_F(DSCaptureTest, PropertyRequestFailurePoints)
{
    struct Case {
        const char* op;
        int point;
        std::function<HRESULT(DSCapture&)> call;
    };
    const std::vector<Case> cases = {
        {"DSCapture::get_CCI_Property", 572,
         [](DSCapture& c) { uint8_t v; return c.get_CCI_Property(1, &v); }},
        {"DSCapture::get_CCI_PropertySize", 612,
         [](DSCapture& c) { uint32_t s = 77; return c.get_CCI_PropertySize(1, &s); }},
        {"DSCapture::set_CCI_Property", 543, [](DSCapture& c) { return c.set_CCI_Property(1, 2); }},
    };
    const HRESULT io_error = tl::hresult_from_errno(-EIO);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // The round before released the graph, so each one needs a new Init. The error is forced
        // only after Init, which leaves the call under test as the one that meets it.
        backend.state->xu_rc = 0;
        printed([&] { ASSERT_EQ(capture.Init(), tl::S_OK); });
        backend.state->xu_rc = -EIO;
        const std::string out = printed([&] { EXPECT_EQ(c.call(capture), io_error); });
        EXPECT_EQ(out, failure_line(c.op, c.point, io_error));
        EXPECT_FALSE(capture.initialised());
    }
    // Refusals without a graph.
    const std::string out = printed([&] {
        // xu_rc still forces -EIO here, so E_NOTIMPL shows that the calls were refused before any
        // request went out.
        uint32_t size = 0;
        EXPECT_EQ(capture.get_CCI_PropertySize(1, &size), tl::E_NOTIMPL);
        EXPECT_EQ(capture.set_CCI_Property(1, 1), tl::E_NOTIMPL);
    });
    EXPECT_EQ(out, failure_line("DSCapture::get_CCI_PropertySize", 586, tl::E_NOTIMPL) +
                       failure_line("DSCapture::set_CCI_Property", 523, tl::E_NOTIMPL));
}

TEST_F(DSCaptureTest, FramesReachTheSinkOnlyWhileRunning)
{
    std::vector<std::vector<uint8_t>> received;
    // The sink is set before Init and must still be in place when Run starts the stream. It copies
    // the bytes because the pointer refers to the vector handed to deliver(), which may be gone
    // after the call.
    capture.set_frame_sink([&](const uint8_t* data, int32_t length, const lirex::platform::FrameStamp&) {
        received.emplace_back(data, data + length);
    });
    printed([&] { ASSERT_EQ(capture.Init(), tl::S_OK); });
    EXPECT_FALSE(backend.state->deliver({1}));
    ASSERT_EQ(capture.Run(), tl::S_OK);
    EXPECT_TRUE(backend.state->deliver({1, 2, 3}));
    EXPECT_EQ(capture.Stop(), tl::S_OK);
    EXPECT_FALSE(backend.state->deliver({4}));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (std::vector<uint8_t>{1, 2, 3}));

    // A failing start is the run's result, without a message.
    backend.state->start_rc = -ENOSPC;
    // The failed start keeps the graph: the Run below succeeds without another Init.
    const std::string out =
        printed([&] { EXPECT_EQ(capture.Run(), tl::hresult_from_errno(-ENOSPC)); });
    EXPECT_EQ(out, "");

    // Releasing stops a running stream.
    backend.state->start_rc = 0;
    ASSERT_EQ(capture.Run(), tl::S_OK);
    capture.ReleaseAll();
    EXPECT_FALSE(backend.state->streaming());
}

TEST_F(DSCaptureTest, SecondInitRebuildsTheGraph)
{
    printed([&] {
        ASSERT_EQ(capture.Init(), tl::S_OK);
        ASSERT_EQ(capture.Run(), tl::S_OK);
        ASSERT_EQ(capture.Init(), tl::S_OK);
    });
    // Both opens share one device state, so this shows that the first stream was ended and that
    // Init does not start a new one by itself.
    EXPECT_FALSE(backend.state->streaming());
    EXPECT_EQ(backend.opened.size(), 2u);
    EXPECT_TRUE(capture.initialised());
}

}  // namespace
