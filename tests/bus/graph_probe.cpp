// A ROS 2 subscriber that joins after the publisher started and takes what
// a late node gets: the latched /tf_static and ros_discovery_info, a cloud
// and the depth image of the same frame, and the publisher's writers as
// DDS discovery announces them. It writes them for the independent
// decoder (graph_check.cjs):
//   tf_static.cdr, discovery.cdr as received; points.cdr, depth.cdr,
//   range.cdr: a cloud and the two images of the same frame;
//   writers.txt: the GUID (hex) of each writer of the publisher's
//   participant but its ros_discovery_info writer, then "participant" and
//   the participant's GUID.
//
// usage: bus_graph_probe --out DIR --distro humble|jazzy [--prefix /lirex] [--domain N] [--timeout S]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bus/discovery.h"
#include "bus/ros2_discovery_info.h"
#include "bus/ros2_names.h"
#include "bus/ros2_participant.h"
#include "bus/ros2_subscriber.h"

namespace {

using namespace lirex::bus;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "graph probe: %s\n", why.c_str());
    std::exit(1);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path);
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char b[3];
    for (const uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

// The stamp of a sample, read from its first eight bytes after the
// encapsulation header (every message here begins with its header).
uint64_t stamp_of(const std::vector<uint8_t>& cdr)
{
    if (cdr.size() < 12) fail("a sample too short for a header");
    uint32_t sec = 0, nsec = 0;
    std::memcpy(&sec, cdr.data() + 4, 4);
    std::memcpy(&nsec, cdr.data() + 8, 4);
    return uint64_t{sec} * 1'000'000'000 + nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string out, prefix = "/lirex", distro_name;
    uint32_t domain = 0;
    double timeout_s = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--out") out = v;
        else if (k == "--prefix") prefix = v;
        else if (k == "--distro") distro_name = v;
        else if (k == "--domain") domain = static_cast<uint32_t>(std::stoul(v));
        else if (k == "--timeout") timeout_s = std::stod(v);
        else fail("unknown argument " + k);
    }
    const auto distro = ros_distro_of(distro_name);
    if (out.empty() || !distro) fail("usage: --out DIR --distro humble|jazzy [--prefix P] [--domain N]");
    const auto bound = std::chrono::milliseconds(static_cast<int64_t>(timeout_s * 1000));
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          deadline - std::chrono::steady_clock::now()));
    };
    try {
        const DdsEntity participant = open_participant(domain);
        auto discovery = DiscoveryReader::open(participant);
        const std::string points_topic = dds_topic_of(ros_topic(prefix, kPointsTopic));
        const auto points_writer = discovery->wait_for(points_topic, bound);
        if (!points_writer) fail("no publisher of " + points_topic);
        // The publisher has been publishing for a while before anything here
        // subscribes: what follows is what a late node receives.
        auto tf = Ros2Subscriber::open(participant, dds_topic_of(kTfStaticTopic), MessageKind::TFMessage,
                                       kLatchedReaderQos, true);
        auto info = Ros2Subscriber::open(participant, kDiscoveryInfoTopic,
                                         *distro == RosDistro::Humble ? MessageKind::EntitiesInfoHumble
                                                                      : MessageKind::EntitiesInfoJazzy,
                                         kLatchedReaderQos, true);
        auto points = Ros2Subscriber::open(participant, points_topic, MessageKind::PointCloud2, {}, true);
        auto depth = Ros2Subscriber::open(participant, dds_topic_of(ros_topic(prefix, kDepthTopic)),
                                          MessageKind::Image, {}, true);
        auto range = Ros2Subscriber::open(participant, dds_topic_of(ros_topic(prefix, kRangeTopic)),
                                          MessageKind::Image, {}, true);

        std::vector<uint8_t> tf_cdr, info_cdr;
        while (tf_cdr.empty() && std::chrono::steady_clock::now() < deadline)
            for (auto& s : tf->take(std::min(left(), std::chrono::milliseconds(200)))) tf_cdr = s.cdr;
        if (tf_cdr.empty()) fail("no /tf_static sample");
        // Other participants in the domain announce themselves too: keep
        // the sample of the publisher's participant (its Gid leads it).
        const std::string want_gid = hex(points_writer->participant_guid);
        while (info_cdr.empty() && std::chrono::steady_clock::now() < deadline)
            for (auto& s : info->take(std::min(left(), std::chrono::milliseconds(200))))
                if (s.cdr.size() > 20 && hex({s.cdr.begin() + 4, s.cdr.begin() + 20}) == want_gid) info_cdr = s.cdr;
        if (info_cdr.empty()) fail("no ros_discovery_info sample of the publisher's participant");

        // A cloud and the images of the same frame.
        std::map<uint64_t, std::vector<uint8_t>> clouds, depths, ranges;
        std::vector<uint8_t> cloud_cdr, depth_cdr, range_cdr;
        while (cloud_cdr.empty() && std::chrono::steady_clock::now() < deadline) {
            for (auto& s : points->take(std::min(left(), std::chrono::milliseconds(100))))
                clouds[stamp_of(s.cdr)] = s.cdr;
            for (auto& s : depth->take(std::chrono::milliseconds(1))) depths[stamp_of(s.cdr)] = s.cdr;
            for (auto& s : range->take(std::chrono::milliseconds(1))) ranges[stamp_of(s.cdr)] = s.cdr;
            for (const auto& [stamp, bytes] : clouds) {
                const auto d = depths.find(stamp);
                const auto r = ranges.find(stamp);
                if (d != depths.end() && r != ranges.end()) {
                    cloud_cdr = bytes;
                    depth_cdr = d->second;
                    range_cdr = r->second;
                    break;
                }
            }
        }
        if (cloud_cdr.empty()) fail("no cloud and images of the same frame");

        std::ofstream writers(out + "/writers.txt");
        std::set<std::string> seen;
        for (const PublicationInfo& p : discovery->publications()) {
            if (p.participant_guid == points_writer->participant_guid && p.topic != kDiscoveryInfoTopic &&
                seen.insert(hex(p.guid)).second)
                writers << hex(p.guid) << " " << p.topic << "\n";
        }
        writers << "participant " << want_gid << "\n";
        write_file(out + "/tf_static.cdr", tf_cdr);
        write_file(out + "/discovery.cdr", info_cdr);
        write_file(out + "/points.cdr", cloud_cdr);
        write_file(out + "/depth.cdr", depth_cdr);
        write_file(out + "/range.cdr", range_cdr);
        std::printf("graph probe: /tf_static %zu bytes, ros_discovery_info %zu bytes, %zu writers, a cloud and "
                    "its depth image\n",
                    tf_cdr.size(), info_cdr.size(), seen.size());
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
