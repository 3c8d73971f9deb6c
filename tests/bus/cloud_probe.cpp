// A ROS 2 subscriber built from the project's IDL, for the tests that run
// the publisher in another network namespace. It lists the points topic as
// DDS discovery announces it, receives clouds, and checks each against the
// metric points the library computes for the virtual module's frame (the
// same scene the publisher's virtual module streams). Exits 0 when every
// check held and at least --min clouds came.
//
// usage: bus_cloud_probe --ready FILE --min N --count N [--reliable]
//            [--prefix /lirex] [--domain N] [--timeout S] [--out DIR]
// --out writes one received sample for independent decoders: sample.cdr
// (the bytes as received), sample.json (its fields as decoded here),
// sample-data.bin (its data) and expected.bin (the library's points).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bus/discovery.h"
#include "bus/ros2_names.h"
#include "bus/ros2_participant.h"
#include "bus/ros2_subscriber.h"
#include "lirex/lirex.h"
#include "lirex/lirex_sim.h"

namespace {

using namespace lirex::bus;
using namespace std::chrono_literals;

// With the default minimum of 0 the final count check passes even if no cloud came, so a test that
// needs data must give --min. An empty domain leaves the choice to resolve_domain, which is also
// shown ROS_DOMAIN_ID.
struct Args {
    std::string ready;
    std::string out;
    std::string prefix = "/lirex";
    size_t min = 0;
    size_t count = 100;
    double timeout_s = 30;
    std::optional<uint32_t> domain;
    bool reliable = false;
};

// Ends the process from any depth. std::exit does not unwind the stack, so locals of main such as
// the participant are not destroyed on this path.
[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "probe: %s\n", why.c_str());
    std::exit(1);
}

Args parse(int argc, char** argv)
{
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        // Taking a value moves i onto it, and the loop's own increment then steps past it. For
        // "--min 5 --reliable", i goes from --min to 5 and the next round sees --reliable.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value of " + k);
            return argv[++i];
        };
        if (k == "--ready") a.ready = next();
        else if (k == "--out") a.out = next();
        else if (k == "--prefix") a.prefix = next();
        else if (k == "--min") a.min = std::stoul(next());
        else if (k == "--count") a.count = std::stoul(next());
        else if (k == "--timeout") a.timeout_s = std::stod(next());
        else if (k == "--domain") a.domain = static_cast<uint32_t>(std::stoul(next()));
        else if (k == "--reliable") a.reliable = true;
        else fail("unknown argument " + k);
    }
    return a;
}

// The message is built by the caller even when the check holds, so it may only use values that are
// valid in that case too.
void check(bool ok, const std::string& what)
{
    if (!ok) fail(what);
}

// The library's metric points of one frame of the virtual module, taken in
// this process as any application takes them.
struct ExpectedCloud {
    // xyzi holds four floats for each pixel, so its size is four times lines times pulses.
    uint32_t lines = 0, pulses = 0;
    std::vector<float> xyzi;
};

// The virtual module is installed before the library is opened and removed after it is closed. The
// points are copied into the result, which therefore stays usable after the frame is released and
// the library is gone.
ExpectedCloud library_points()
{
    // A failed step ends the probe on the spot, so the later steps may rely on the earlier ones;
    // nothing is released on that path.
    auto rc_check = [](const char* what, LIREX_RC rc) {
        if (rc != LIREX_RC_SUCCESS) fail(std::string(what) + " failed: " + std::to_string(rc));
    };
    rc_check("starting the virtual module", LirexSim_Install());
    void* library = nullptr;
    rc_check("opening the library", Lirex_OpenLibrary(&library));
    rc_check("connecting the video bridge", Lirex_EnableFrameCapture());
    rc_check("selecting the stream format", Lirex_UVC_SetStreamingFormat(0));
    Lirex_Frame* frame = nullptr;
    rc_check("acquiring a frame", Lirex_AcquireFrame(nullptr, 5000, &frame));
    Lirex_FrameInfo info{};
    rc_check("reading the frame's information", Lirex_FrameGetInfo(frame, &info));
    ExpectedCloud e;
    e.lines = info.lines;
    e.pulses = info.pulses;
    // The count is widened before the multiplication, so the product is formed in size_t. A frame
    // of 480 x 180 gives 86400 pixels and 345600 floats; the conversion call below is told the
    // capacity in pixels, not floats.
    e.xyzi.resize(size_t{info.pixels} * 4);
    rc_check("converting to points", Lirex_FrameGetPoints(frame, e.xyzi.data(), info.pixels));
    Lirex_ReleaseFrame(frame);
    Lirex_TofStopStreaming();
    Lirex_CloseLibrary(library);
    LirexSim_Uninstall();
    return e;
}

// Equal values, NaN where the other has NaN.
bool same_points(std::span<const uint8_t> data, const std::vector<float>& expected, std::string& why)
{
    // The size must be settled first, since the loop below reads four bytes for every expected
    // value without looking at the length again.
    if (data.size() != expected.size() * 4) {
        why = "data holds " + std::to_string(data.size()) + " bytes, expected " + std::to_string(expected.size() * 4);
        return false;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        float v;
        // Copied out byte by byte because a span of bytes promises no alignment for a float.
        std::memcpy(&v, data.data() + i * 4, 4);
        // NaN is unequal to itself, so a plain comparison would reject every point without a
        // value. Other values must match exactly, with no tolerance.
        const bool same = std::isnan(expected[i]) ? std::isnan(v) : v == expected[i];
        if (!same) {
            // Four values make one point, so value 9 is reported as point 2, where it is the
            // second of the four.
            why = "value " + std::to_string(i) + " (point " + std::to_string(i / 4) + ") is " + std::to_string(v) +
                  ", the library gives " + std::to_string(expected[i]);
            return false;
        }
    }
    return true;
}

void write_file(const std::string& path, const void* data, size_t size)
{
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // One test after the write covers a failed open as well, since a stream that did not open
    // stays in its failed state.
    if (!f) fail("cannot write " + path);
}

void write_sample(const std::string& dir, const ReceivedSample& s, const ExpectedCloud& e)
{
    const PointCloud2& m = s.cloud.message;
    write_file(dir + "/sample.cdr", s.cdr.data(), s.cdr.size());
    write_file(dir + "/sample-data.bin", m.data.data(), m.data.size());
    // The size is given in bytes, four for each float, in the byte order of this machine.
    write_file(dir + "/expected.bin", e.xyzi.data(), e.xyzi.size() * 4);
    // Strings go in as they are, without JSON escaping. The frame id has already been compared
    // with the expected name when main calls this.
    std::string j = "{\"header\":{\"stamp\":{\"sec\":" + std::to_string(m.header.stamp.sec) +
                    ",\"nanosec\":" + std::to_string(m.header.stamp.nanosec) + "},\"frame_id\":\"" +
                    m.header.frame_id + "\"},\"height\":" + std::to_string(m.height) +
                    ",\"width\":" + std::to_string(m.width) + ",\"fields\":[";
    for (size_t i = 0; i < m.fields.size(); ++i) {
        const PointField& f = m.fields[i];
        // The comma goes before every entry but the first. The std::string around the literal
        // turns the additions that follow into string concatenation.
        j += (i ? "," : "") + std::string("{\"name\":\"") + f.name + "\",\"offset\":" + std::to_string(f.offset) +
             ",\"datatype\":" + std::to_string(f.datatype) + ",\"count\":" + std::to_string(f.count) + "}";
    }
    j += "],\"is_bigendian\":" + std::string(m.is_bigendian ? "true" : "false") +
         ",\"point_step\":" + std::to_string(m.point_step) + ",\"row_step\":" + std::to_string(m.row_step) +
         ",\"is_dense\":" + std::string(m.is_dense ? "true" : "false") + "}\n";
    write_file(dir + "/sample.json", j.data(), j.size());
}

}  // namespace

int main(int argc, char** argv)
{
    const Args args = parse(argc, argv);
    // Done before the participant is opened and the clock is started, so the time the library
    // takes does not count against --timeout.
    const ExpectedCloud expected = library_points();
    const Reliability reliability = args.reliable ? Reliability::Reliable : Reliability::BestEffort;
    const std::string topic = dds_topic_of(ros_topic(args.prefix, kPointsTopic));
    try {
        const uint32_t domain = resolve_domain(args.domain, std::getenv("ROS_DOMAIN_ID"));
        const DdsEntity participant = open_participant(domain);
        auto discovery = DiscoveryReader::open(participant);
        auto subscriber = Ros2Subscriber::open(participant, topic, MessageKind::PointCloud2, {reliability, 5}, true);
        // The file is written only once both readers exist. A publisher started after it appears
        // cannot send its first clouds before there is a reader for them.
        if (!args.ready.empty()) write_file(args.ready, "ready\n", 6);

        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::duration<double>(args.timeout_s);
        // What discovery announces of the publisher's points writer.
        std::optional<PublicationInfo> pub;
        while (!pub && std::chrono::steady_clock::now() < deadline) pub = discovery->wait_for(topic, 200ms);
        // Everything below dereferences pub, so this check has to stay ahead of the printing and
        // of the other checks.
        check(pub.has_value(), "no publication of " + topic + " discovered");
        std::printf("discovered %s type %s %s keep %s %d %s representation", pub->topic.c_str(), pub->type.c_str(),
                    pub->reliability == Reliability::Reliable ? "reliable" : "best-effort",
                    pub->keep_all ? "all" : "last", pub->depth, pub->volatile_durability ? "volatile" : "durable");
        for (const int16_t r : pub->data_representations) std::printf(" %s", r == 0 ? "XCDR1" : std::to_string(r).c_str());
        std::printf(" user data \"%s\"\n", pub->participant_user_data.c_str());
        check(pub->type == kPointCloud2Type, "type is " + pub->type);
        // Receiving clouds would not prove this: DDS also matches a best-effort reader with a
        // reliable writer. Only the announced setting shows what the publisher offers.
        check(pub->reliability == reliability, "reliability differs from the publisher's option");
        check(!pub->keep_all && pub->depth == 5, "history is not keep last 5");
        check(pub->volatile_durability, "durability is not volatile");
        check(pub->data_representations == std::vector<int16_t>{DDS_DATA_REPRESENTATION_XCDR1},
              "data representation is not XCDR1 alone");
        check(pub->participant_user_data == "enclave=/;", "participant user data is \"" + pub->participant_user_data + "\"");

        size_t received = 0;
        // Starting at zero makes the first cloud pass with any stamp after the epoch. From then on
        // stamps must rise strictly, so a cloud delivered twice or out of order fails.
        int64_t last_stamp = 0;
        bool wrote_sample = false;
        auto last_arrival = std::chrono::steady_clock::now();
        // The count is looked at between batches, so a take that returns several clouds can carry
        // the total past --count; those clouds are checked as well.
        while (received < args.count && std::chrono::steady_clock::now() < deadline) {
            // After the first cloud, two seconds of silence mean the publisher is done.
            if (received != 0 && std::chrono::steady_clock::now() - last_arrival > 2s) break;
            for (const ReceivedSample& s : subscriber->take(100ms)) {
                last_arrival = std::chrono::steady_clock::now();
                ++received;
                const PointCloud2& m = s.cloud.message;
                const int64_t stamp = nanoseconds_of(m.header.stamp);
                check(stamp > last_stamp, "cloud " + std::to_string(received) + " is stamped no later than the one before");
                last_stamp = stamp;
                check(m.header.frame_id == "lirex_reference", "frame_id is " + m.header.frame_id);
                check(m.height == expected.lines && m.width == expected.pulses,
                      "cloud is " + std::to_string(m.width) + " x " + std::to_string(m.height));
                // A point is four floats of 4 bytes, 16 in all, so a row of 480 points takes 7680
                // bytes. The cloud is not dense because points without a value are kept as NaN.
                check(m.point_step == 16 && m.row_step == 16 * m.width && !m.is_dense && !m.is_bigendian &&
                          m.fields.size() == 4,
                      "cloud layout differs");
                std::string why;
                check(same_points(m.data, expected.xyzi, why), "cloud " + std::to_string(received) + ": " + why);
                // Written only after this cloud has passed the checks above, so the received data
                // and the library's points in the folder belong together. Later clouds do not
                // overwrite it.
                if (!args.out.empty() && !wrote_sample) {
                    write_sample(args.out, s, expected);
                    wrote_sample = true;
                }
            }
        }
        std::printf("received %zu clouds, each equal to the library's points of the frame\n", received);
        // Checked last, because the loop also ends quietly at the deadline or after the silence,
        // with whatever had come by then.
        check(received >= args.min, "fewer than " + std::to_string(args.min) + " clouds");
    } catch (const BusError& e) {
        fail(e.what());
    }
    return 0;
}
