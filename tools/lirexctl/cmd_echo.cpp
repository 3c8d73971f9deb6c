// lirexctl echo TOPIC: a small ROS 2 subscriber that decodes what a topic
// carries and prints its rate, size, first point and latency (or, for
// transforms, each transform), so that a network and a module's mounting
// can be checked without ROS 2 installed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "bus/discovery.h"
#include "bus/ros2_names.h"
#include "bus/ros2_frames.h"
#include "bus/ros2_participant.h"
#include "bus/ros2_subscriber.h"
#include "commands.h"
#include "interrupt.h"
#include "output.h"
#include "tool_error.h"

namespace lirexctl {
namespace {

using lirex::bus::MessageKind;
using lirex::bus::ReceivedSample;

// The index is the point's place in the cloud's data, counted from 0, with the invalid points
// before it included.
struct Point {
    float x, y, z, intensity;
    size_t index;
};

// The first point with finite x, y and z, found through the cloud's own
// field table so that clouds of other publishers decode too.
std::optional<Point> first_valid_point(const lirex::bus::PointCloud2& m)
{
    // -1 marks a field that was not found. Only x, y and z are required; a missing intensity does
    // not rule the cloud out.
    int32_t offset[4] = {-1, -1, -1, -1};
    const char* names[4] = {"x", "y", "z", "intensity"};
    for (const auto& f : m.fields) {
        for (int i = 0; i < 4; ++i) {
            // The size test keeps the 4-byte read below inside the point: with a point_step of 16
            // an offset of 12 is accepted and 13 is not. A field of another type is treated as
            // absent rather than converted.
            if (f.name == names[i] && f.datatype == static_cast<uint8_t>(lirex::bus::PointFieldType::Float32) &&
                f.offset + 4 <= m.point_step) {
                offset[i] = static_cast<int32_t>(f.offset);
            }
        }
    }
    // A step of 0 must be caught before the division below. Big-endian clouds are refused because
    // the floats are copied without swapping their bytes.
    if (offset[0] < 0 || offset[1] < 0 || offset[2] < 0 || m.point_step == 0 || m.is_bigendian) {
        return std::nullopt;
    }
    // The division drops an incomplete point at the end: 100 bytes at 16 a point make 6 points.
    // Counting from the data instead of width and height keeps the reads inside the buffer.
    const size_t points = m.data.size() / m.point_step;
    for (size_t p = 0; p < points; ++p) {
        const uint8_t* at = m.data.data() + p * m.point_step;
        // Intensity starts as NaN, so a cloud without that field does not appear to have measured
        // 0.
        float v[4] = {0, 0, 0, NAN};
        for (int i = 0; i < 4; ++i) {
            if (offset[i] >= 0) {
                // Copied instead of read through a float pointer, because a publisher's offsets
                // need not be aligned.
                std::memcpy(&v[i], at + offset[i], 4);
            }
        }
        if (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2])) {
            return Point{v[0], v[1], v[2], v[3], p};
        }
    }
    return std::nullopt;
}

// The first pixel of a 16-bit, 8-bit or float image.
std::optional<double> first_pixel(const lirex::bus::Image& m)
{
    const auto& d = m.data;
    if (m.encoding == "16UC1" || m.encoding == "mono16") {
        if (d.size() < 2) return std::nullopt;
        // The bytes 1 and 2 give 258 in a big-endian image and 513 in a little-endian one.
        return m.is_bigendian ? (d[0] << 8 | d[1]) : (d[1] << 8 | d[0]);
    }
    if (m.encoding == "mono8" || m.encoding == "8UC1") {
        if (d.empty()) return std::nullopt;
        return d[0];
    }
    // Floats are copied as they are, so a big-endian float image gives no pixel, like an unknown
    // encoding or an image without data.
    if (m.encoding == "32FC1" && !m.is_bigendian && d.size() >= 4) {
        float f;
        std::memcpy(&f, d.data(), 4);
        return f;
    }
    return std::nullopt;
}

// What arrived since the last printed line. It is cleared after each line, so that line's rate and
// latencies cover their own stretch of time only.
struct Window {
    uint64_t samples = 0;
    std::vector<double> latencies_ms;
    void clear()
    {
        samples = 0;
        latencies_ms.clear();
    }
};

double mean_of(const std::vector<double>& v)
{
    double sum = 0;
    for (const double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

// Nearest rank: the result is a value that was measured, not one between two. For 150 values and p
// = 0.99, 148.5 is rounded up to 149, which is index 148, the second largest. p must be above 0,
// and 1.0 gives the maximum. The vector is taken by value, so sorting leaves the caller's order
// alone.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

// Size, frame and first value describe the newest sample alone, while rate and latency cover the
// whole window. With --json the line is one complete object, so the output can be read line by
// line.
void print_sample_line(const Invocation& inv, double elapsed, double rate, const ReceivedSample& s,
                       const Window& w)
{
    const double mean = mean_of(w.latencies_ms);
    // For an empty range max_element returns the end iterator, which must not be dereferenced.
    const double worst = w.latencies_ms.empty() ? 0.0 : *std::max_element(w.latencies_ms.begin(), w.latencies_ms.end());
    if (s.kind == MessageKind::PointCloud2) {
        const auto& m = s.cloud.message;
        const auto p = first_valid_point(m);
        if (inv.json) {
            Json j;
            j.begin_object().key("seconds").value(elapsed).key("rate_hz").value(rate);
            j.key("samples").value(w.samples).key("bytes").value(uint64_t{s.wire_bytes});
            j.key("height").value(m.height).key("width").value(m.width).key("frame_id").value(m.header.frame_id);
            j.key("first_point");
            if (p) {
                j.begin_object().key("index").value(uint64_t{p->index}).key("x").value(double{p->x});
                j.key("y").value(double{p->y}).key("z").value(double{p->z}).key("intensity").value(double{p->intensity});
                j.end_object();
            } else {
                j.null();
            }
            j.key("latency_ms_mean").value(mean).key("latency_ms_max").value(worst).end_object();
            print("%s\n", j.str().c_str());
            return;
        }
        print("%6.1f Hz  %zu bytes  %u x %u  frame %s  ", rate, s.wire_bytes, m.width, m.height,
              m.header.frame_id.c_str());
        if (p)
            print("first point #%zu (%.3f, %.3f, %.3f) intensity %g  ", p->index, p->x, p->y, p->z, p->intensity);
        else
            print("no valid point  ");
        print("latency %.1f ms (max %.1f)\n", mean, worst);
        return;
    }
    // Whatever is not a cloud is an image here, since transforms are printed by their own function
    // and do not reach this one.
    const auto& m = s.image.message;
    const auto px = first_pixel(m);
    if (inv.json) {
        Json j;
        j.begin_object().key("seconds").value(elapsed).key("rate_hz").value(rate);
        j.key("samples").value(w.samples).key("bytes").value(uint64_t{s.wire_bytes});
        j.key("height").value(m.height).key("width").value(m.width).key("encoding").value(m.encoding);
        j.key("frame_id").value(m.header.frame_id).key("first_pixel");
        if (px) j.value(*px); else j.null();
        j.key("latency_ms_mean").value(mean).key("latency_ms_max").value(worst).end_object();
        print("%s\n", j.str().c_str());
        return;
    }
    print("%6.1f Hz  %zu bytes  %u x %u %s  frame %s  ", rate, s.wire_bytes, m.width, m.height, m.encoding.c_str(),
          m.header.frame_id.c_str());
    if (px)
        print("first pixel %g  ", *px);
    print("latency %.1f ms (max %.1f)\n", mean, worst);
}

// Every transform of a TFMessage, one a line: parent, child, translation
// in metres, rotation as roll, pitch and yaw in radians (as --pose takes
// them).
void print_transforms(const Invocation& inv, const lirex::bus::TFMessage& m)
{
    for (const auto& t : m.transforms) {
        const auto& v = t.transform.translation;
        const auto r = lirex::bus::rpy_of_quaternion(t.transform.rotation);
        if (inv.json) {
            Json j;
            j.begin_object().key("parent").value(t.header.frame_id).key("child").value(t.child_frame_id);
            j.key("x").value(v.x).key("y").value(v.y).key("z").value(v.z);
            j.key("roll").value(r.roll).key("pitch").value(r.pitch).key("yaw").value(r.yaw).end_object();
            print("%s\n", j.str().c_str());
        } else {
            print("%s -> %s  xyz %.4f,%.4f,%.4f m  rpy %.4f,%.4f,%.4f rad\n", t.header.frame_id.c_str(),
                  t.child_frame_id.c_str(), v.x, v.y, v.z, r.roll, r.pitch, r.yaw);
        }
    }
}

}  // namespace

int run_echo(const Invocation& inv)
{
    if (inv.line.positionals().size() != 1)
        throw usage_error("echo needs one TOPIC, e.g. 'lirexctl echo /lirex/points'");
    const std::string topic = inv.line.positionals()[0];
    // A lone "/" is tested apart from the name check, and has its own text because why is empty in
    // that case.
    if (auto why = lirex::bus::invalid_ros_name(topic); why || topic == "/")
        throw usage_error("TOPIC \"" + topic + "\" " + (why ? *why : std::string("names no topic")));
    // 0 stands for no limit. The option itself accepts 1 and up, so a user cannot ask for 0 by
    // accident; the count below works the same way.
    double limit = 0;
    if (auto s = inv.line.value("--seconds"))
        limit = static_cast<double>(parse_unsigned(*s, "--seconds", 1, 86400));
    uint64_t count_limit = 0;
    if (auto s = inv.line.value("--count"))
        count_limit = parse_unsigned(*s, "--count", 1, UINT32_MAX);
    // Left empty when the option is absent, so that resolve_domain can tell this from an explicit
    // domain 0 and look at the environment value.
    std::optional<uint32_t> domain_option;
    if (auto s = inv.line.value("--domain"))
        domain_option = static_cast<uint32_t>(parse_unsigned(*s, "--domain", 0, lirex::bus::kMaxRosDomain));
    const auto reliability =
        inv.line.has("--reliable") ? lirex::bus::Reliability::Reliable : lirex::bus::Reliability::BestEffort;
    catch_interrupts();

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
    // The limit runs from the start of the command, so time spent waiting for a publisher is taken
    // from the time left for samples. With --seconds 10 and a publisher found after 4 s, 6 s
    // remain.
    auto time_left = [&] { return limit == 0 || elapsed() < limit; };

    try {
        const uint32_t domain = lirex::bus::resolve_domain(domain_option, std::getenv("ROS_DOMAIN_ID"));
        const lirex::bus::DdsEntity participant = lirex::bus::open_participant(domain);
        const std::string dds_topic = lirex::bus::dds_topic_of(topic);

        // The type comes from the publisher's announcement.
        auto discovery = lirex::bus::DiscoveryReader::open(participant);
        // Notes for people are left out with --json, where they would break up the stream of
        // objects.
        if (!inv.json)
            print("waiting for a publisher of %s in domain %u\n", topic.c_str(), domain);
        std::optional<lirex::bus::PublicationInfo> publication;
        // The wait is cut into slices of 200 ms so that an interrupt or the time limit is noticed
        // soon.
        while (!publication && !interrupted() && time_left())
            publication = discovery->wait_for(dds_topic, std::chrono::milliseconds(200));
        // Without a publisher the loop ends only through an interrupt or the time limit. The
        // message below is therefore reached only with a limit set, and the seconds it names are
        // not 0.
        if (!publication) {
            if (interrupted())
                return kExitOk;
            throw ToolError(kExitNoDevice, "no publisher of " + topic + " in domain " + std::to_string(domain) +
                                               " within " + std::to_string(static_cast<int>(limit)) + " s");
        }
        MessageKind kind{};
        if (!lirex::bus::message_kind_of(publication->type, kind))
            throw ToolError(kExitModuleError, topic + " carries " + publication->type +
                                                  ", which echo cannot decode (PointCloud2, Image and TFMessage "
                                                  "only)");
        // Transforms are latched: a reader of the QoS they are offered with
        // gets the ones written before it joined.
        const bool transforms = kind == MessageKind::TFMessage;
        // In DDS a reader that asks for reliable delivery does not match a best effort writer, so
        // without this note the command would just stay silent. The reverse pairing works, which
        // is why best effort is the default.
        if (!transforms && reliability == lirex::bus::Reliability::Reliable &&
            publication->reliability != lirex::bus::Reliability::Reliable && !inv.json)
            print("note: the publisher is best effort; a reliable subscriber does not match it\n");
        // Transforms use the latched settings whatever the command line says, so --reliable
        // matters for clouds and images only.
        const lirex::bus::TopicQos qos = transforms ? lirex::bus::kLatchedReaderQos : lirex::bus::TopicQos{reliability, 5};
        auto subscriber = lirex::bus::Ros2Subscriber::open(participant, dds_topic, kind, qos, false);
        if (!inv.json)
            print("%s: %s, %s\n", topic.c_str(), publication->type.c_str(),
                  publication->reliability == lirex::bus::Reliability::Reliable ? "reliable" : "best effort");

        Window window;
        // Kept for the whole run, because the closing percentile needs the individual values; it
        // grows by one number for each cloud or image.
        std::vector<double> all_latencies;
        uint64_t total = 0;
        auto window_start = clock::now();
        std::optional<ReceivedSample> last;
        while (!interrupted() && time_left() && (count_limit == 0 || total < count_limit)) {
            // The short timeout lets the loop come back to its conditions, and to the line once a
            // second, even when nothing arrives.
            for (auto& s : subscriber->take(std::chrono::milliseconds(100))) {
                if (transforms) {
                    // One take can return several messages, so the count is tested again for each.
                    // A message counts once, however many transforms it holds.
                    if (count_limit == 0 || total < count_limit) {
                        print_transforms(inv, s.transforms);
                        ++total;
                    }
                    continue;
                }
                const int64_t stamp = lirex::bus::nanoseconds_of(
                    s.kind == MessageKind::PointCloud2 ? s.cloud.message.header.stamp : s.image.message.header.stamp);
                // Nanoseconds to milliseconds: a difference of 25000000 is 25.0 ms. The stamp was
                // written by the publisher, so between two machines the figure includes the offset
                // of their clocks, and it can be negative.
                const double latency = static_cast<double>(s.received_ns - stamp) / 1e6;
                window.latencies_ms.push_back(latency);
                all_latencies.push_back(latency);
                ++window.samples;
                ++total;
                // The move comes last, after the stamp has been read. Only the newest sample is
                // kept for printing; the earlier ones live on in the counts.
                last = std::move(s);
            }
            const auto now = clock::now();
            const double span = std::chrono::duration<double>(now - window_start).count();
            // Without a new sample nothing is printed and the window stays open, so a pause lowers
            // the next rate: one sample after 4 s of silence shows as about 0.25 Hz. For
            // transforms last stays empty, and this line is not printed at all.
            if (span >= 1.0 && last) {
                // Divided by the time that really passed, not by 1 s: 33 samples in 1.1 s are 30
                // Hz.
                print_sample_line(inv, elapsed(), static_cast<double>(window.samples) / span, *last, window);
                window.clear();
                window_start = now;
                last.reset();
            }
        }
        const double seconds = elapsed();
        // Transforms have no latency figures, so their summary is the count and the time, and with
        // --json there is none.
        if (transforms) {
            if (!inv.json)
                print("%llu samples in %.1f s\n", static_cast<unsigned long long>(total), seconds);
        } else if (inv.json) {
            Json j;
            // The summary key lets a reader of the JSON lines tell this object from the ones
            // printed during the run.
            j.begin_object().key("summary").value(true).key("samples").value(total).key("seconds").value(seconds);
            j.key("latency_ms_mean").value(mean_of(all_latencies));
            j.key("latency_ms_p99").value(percentile(all_latencies, 0.99));
            // The percentile at 1.0 is the maximum, and it gives 0 when no sample came.
            j.key("latency_ms_max").value(percentile(all_latencies, 1.0)).end_object();
            print("%s\n", j.str().c_str());
        } else {
            print("%llu samples in %.1f s, latency mean %.1f ms, p99 %.1f ms\n", static_cast<unsigned long long>(total),
                  seconds, mean_of(all_latencies), percentile(all_latencies, 0.99));
        }
    } catch (const lirex::bus::BusError& e) {
        // Failures of the bus get the exit code of a module failure. The ToolError thrown above
        // for a missing publisher keeps its own code.
        throw ToolError(kExitModuleError, e.what());
    }
    return kExitOk;
}

}  // namespace lirexctl
