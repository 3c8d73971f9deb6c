// The bus through a real DDS in one process: what the publisher writes is
// decoded by the DDS from the project's IDL to the same messages, the bytes
// on the wire are the ones the CDR writer gives, and discovery announces the
// topics as ROS 2 expects them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "bus/discovery.h"
#include "bus/frame_messages.h"
#include "bus/frame_pump.h"
#include "bus/ros2_cdr.h"
#include "bus/ros2_discovery_info.h"
#include "bus/ros2_names.h"
#include "bus/ros2_participant.h"
#include "bus/ros2_publisher.h"
#include "bus/ros2_subscriber.h"
#include "synthetic_frames.h"

namespace lirex::bus {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kDomain = 77;
// Must agree with the stamps that synthetic_frame gives, since the pump test subtracts it to get
// the sequence number back.
constexpr int64_t kStampBase = 1'766'500'000'000'000'000;

// Every test publishes under a prefix of its own, so that nothing else in
// the domain reaches its readers.
std::string unique_prefix()
{
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for the tests within one.
    static std::atomic<int> n{0};
    return "/lirex_test_" + std::to_string(getpid()) + "_" + std::to_string(n++);
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// bound of zero. The bound does not interrupt a call to done that itself takes long.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Returns whatever came within the bound, which can be fewer than n, or more when one take brings
// several. Callers therefore check the size before they index.
std::vector<ReceivedSample> take_at_least(Ros2Subscriber& sub, size_t n, std::chrono::milliseconds bound = 5s)
{
    std::vector<ReceivedSample> all;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (all.size() < n && std::chrono::steady_clock::now() < deadline) {
        for (auto& s : sub.take(100ms)) {
            all.push_back(std::move(s));
        }
    }
    return all;
}

// A span has no equality operator, so the bytes are copied into a vector that the test macros can
// compare and print.
std::vector<uint8_t> bytes(std::span<const uint8_t> s)
{
    return {s.begin(), s.end()};
}

// Runs each test once for each reliability, with the publisher and the sensor topics' readers set
// alike. The readers use a participant other than the publisher's, so samples pass between two
// participants. Subscribers are locals of the tests and end before the participant held here.
class DdsLoopback : public ::testing::TestWithParam<Reliability> {
protected:
    // The participant of this test's publisher, by its points writer.
    std::vector<uint8_t> points_participant(DiscoveryReader& discovery) const
    {
        // An empty id stands for a publisher that was not discovered in time.
        const auto p = discovery.wait_for(dds_topic_of(ros_topic(options.prefix, kPointsTopic)), 5s);
        return p ? p->participant_guid : std::vector<uint8_t>{};
    }

    void SetUp() override
    {
        // The options must be complete before the publisher is opened from them, and the prefix in
        // particular fixes the topic names.
        options.prefix = unique_prefix();
        options.reliability = GetParam();
        options.domain = kDomain;
        publisher = Ros2Publisher::open(options);
        participant = open_participant(kDomain);
    }

    // The topic is named relative to this test's prefix. The depth is how many samples the reader
    // keeps, so a test that reads late must ask for enough.
    std::unique_ptr<Ros2Subscriber> subscribe(const char* relative, MessageKind kind, int32_t depth = 5)
    {
        return Ros2Subscriber::open(participant, dds_topic_of(ros_topic(options.prefix, relative)), kind,
                                    {GetParam(), depth}, true);
    }

    PublisherOptions options;
    std::unique_ptr<Ros2Publisher> publisher;
    DdsEntity participant;
};

TEST_P(DdsLoopback, AFrameArrivesAsItsThreeMessagesInTheWriterOfCdrsBytes)
{
    auto points = subscribe(kPointsTopic, MessageKind::PointCloud2);
    auto depth = subscribe(kDepthTopic, MessageKind::Image);
    auto range = subscribe(kRangeTopic, MessageKind::Image);
    auto intensity = subscribe(kIntensityTopic, MessageKind::Image);
    // The sensor topics are volatile: a sample written before a reader is matched is not delivered
    // to it later. Publishing sooner would make the takes below time out now and then.
    ASSERT_TRUE(wait_until([&] {
        const MatchedSubscribers m = publisher->matched();
        return m.points == 1 && m.depth == 1 && m.range == 1 && m.intensity == 1;
    }));

    // Sequence number 3, with 6 lines of 10 points. Height and width differ, so a mix-up of the
    // two would show in the expectations below.
    const BusFrame frame = testing::synthetic_frame(3, 6, 10);
    ASSERT_TRUE(publisher->publish(frame)) << publisher->last_error();

    const auto clouds = take_at_least(*points, 1);
    ASSERT_EQ(clouds.size(), 1u);
    const PointCloud2& got = clouds[0].cloud.message;
    // Frames follow the prefix, so that modules under prefixes of their own
    // never share one.
    const FrameIds frames = frame_ids_for_prefix(options.prefix);
    EXPECT_EQ(frames.reference, options.prefix.substr(1) + "_reference");
    // The expected message is built here from the same frame, so the comparison covers the way
    // through the DDS and back, not the conversion itself.
    const PointCloud2 sent = point_cloud_of(frame, frames.reference);
    EXPECT_EQ(got.header.frame_id, frames.reference);
    EXPECT_EQ(nanoseconds_of(got.header.stamp), frame.realtime_ns);
    EXPECT_EQ(got.height, 6u);
    EXPECT_EQ(got.width, 10u);
    // Ends the test on a different count, since the loop below indexes both lists with the same i.
    ASSERT_EQ(got.fields.size(), sent.fields.size());
    for (size_t i = 0; i < sent.fields.size(); ++i) {
        EXPECT_EQ(got.fields[i].name, sent.fields[i].name);
        EXPECT_EQ(got.fields[i].offset, sent.fields[i].offset);
        EXPECT_EQ(got.fields[i].datatype, sent.fields[i].datatype);
        EXPECT_EQ(got.fields[i].count, sent.fields[i].count);
    }
    EXPECT_EQ(got.point_step, 16u);
    // 10 points of 16 bytes each.
    EXPECT_EQ(got.row_step, 160u);
    EXPECT_FALSE(got.is_dense);
    EXPECT_FALSE(got.is_bigendian);
    EXPECT_EQ(bytes(got.data), bytes(sent.data));
    // The decoded fields could agree while padding or lengths differ, so the serialized bytes are
    // compared whole.
    EXPECT_EQ(clouds[0].cdr, cdr_of(sent));
    EXPECT_EQ(clouds[0].wire_bytes, clouds[0].cdr.size());

    std::vector<uint16_t> scratch;
    const Image sent_depth = depth_image_of(frame, frames.optical, scratch);
    const auto depths = take_at_least(*depth, 1);
    ASSERT_EQ(depths.size(), 1u);
    EXPECT_EQ(depths[0].image.message.encoding, "16UC1");
    EXPECT_EQ(bytes(depths[0].image.message.data), bytes(sent_depth.data));
    EXPECT_EQ(depths[0].cdr, cdr_of(sent_depth));

    const Image sent_intensity = intensity_image_of(frame, frames.optical);
    const auto intensities = take_at_least(*intensity, 1);
    ASSERT_EQ(intensities.size(), 1u);
    EXPECT_EQ(intensities[0].image.message.encoding, "mono16");
    // 10 pixels of 2 bytes each.
    EXPECT_EQ(intensities[0].image.message.step, 20u);
    EXPECT_EQ(bytes(intensities[0].image.message.data), bytes(sent_intensity.data));
    EXPECT_EQ(intensities[0].cdr, cdr_of(sent_intensity));

    const auto ranges = take_at_least(*range, 1);
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].image.message.header.frame_id, frames.optical);
    EXPECT_EQ(ranges[0].image.message.encoding, "16UC1");
    // The range image is expected to carry the frame's values unchanged, so the frame's 16-bit
    // array is viewed as bytes, two for each value, and compared directly.
    EXPECT_EQ(bytes(ranges[0].image.message.data), bytes(std::span<const uint8_t>(
                                                       reinterpret_cast<const uint8_t*>(frame.range.data()),
                                                       frame.range.size() * 2)));
}

TEST_P(DdsLoopback, DiscoveryAnnouncesTopicsTypesAndQosAsRos2Does)
{
    // The publisher was opened in SetUp, before this reader. The reader still has to learn of its
    // topics, which is why each lookup is given time.
    auto discovery = DiscoveryReader::open(participant);
    const struct {
        const char* relative;
        const char* type;
    } topics[] = {{kPointsTopic, kPointCloud2Type},
                  {kDepthTopic, kImageType},
                  {kRangeTopic, kImageType},
                  {kIntensityTopic, kImageType}};
    for (const auto& t : topics) {
        const std::string name = dds_topic_of(ros_topic(options.prefix, t.relative));
        const auto found = discovery->wait_for(name, 5s);
        ASSERT_TRUE(found) << name;
        EXPECT_EQ(found->type, t.type);
        EXPECT_EQ(found->reliability, GetParam());
        EXPECT_FALSE(found->keep_all);
        EXPECT_EQ(found->depth, 5);
        EXPECT_TRUE(found->volatile_durability);
        EXPECT_EQ(found->data_representations, std::vector<int16_t>{DDS_DATA_REPRESENTATION_XCDR1});
        EXPECT_EQ(found->participant_user_data, "enclave=/;");
    }
    // The latched topics as ROS 2's static transform publisher and its
    // discovery layer offer them, whatever the sensor topics' QoS.
    for (const auto& [name, type] : {std::pair{dds_topic_of(kTfStaticTopic), std::string(kTFMessageType)},
                                     std::pair{std::string(kDiscoveryInfoTopic),
                                               std::string(kParticipantEntitiesInfoType)}}) {
        std::optional<PublicationInfo> found;
        // Every publisher in the domain writes these: find this one's.
        ASSERT_TRUE(wait_until([&] {
            // The topic name is compared first, so the lookup of the points writer, which may wait
            // up to five seconds, is made only for candidates. The participant id then tells this
            // publisher from others on the same shared topic.
            for (const auto& p : discovery->publications())
                if (p.topic == name && p.participant_guid == points_participant(*discovery)) found = p;
            return found.has_value();
        })) << name;
        EXPECT_EQ(found->type, type);
        EXPECT_EQ(found->reliability, Reliability::Reliable) << name;
        EXPECT_FALSE(found->keep_all);
        EXPECT_EQ(found->depth, 1) << name;
        EXPECT_FALSE(found->volatile_durability) << name << " is transient local";
        EXPECT_EQ(found->data_representations, std::vector<int16_t>{DDS_DATA_REPRESENTATION_XCDR1});
    }
    // Asks for a name that no one publishes, to show that wait_for comes back empty and does not
    // settle for another topic under the same prefix.
    EXPECT_FALSE(discovery->wait_for("rt" + options.prefix + "/nothing", 100ms));
}

TEST_P(DdsLoopback, ThePumpDeliversEveryFrameItPublishesUnchanged)
{
    // The reader keeps up to 64 samples, more than the 40 frames of the source, so clouds left
    // unread until the pump has stopped are not pushed out of its history.
    auto points = subscribe(kPointsTopic, MessageKind::PointCloud2, 64);
    ASSERT_TRUE(publisher->wait_for_subscribers(1, 5s));
    testing::CountingSource source(40, 18, 48);
    FramePump pump(source, *publisher, {});
    pump.start();
    ASSERT_TRUE(pump.wait_finished(10s));
    pump.stop();
    const PumpStats stats = pump.stats();
    // All 40 frames must be acquired, but fewer may be published, so the number of clouds to wait
    // for is taken from the pump's own count.
    EXPECT_EQ(stats.acquired, 40u);
    EXPECT_EQ(stats.failed, 0u);
    const auto clouds = take_at_least(*points, stats.published, 5s);
    ASSERT_EQ(clouds.size(), stats.published);
    uint64_t previous = 0;
    for (size_t i = 0; i < clouds.size(); ++i) {
        // The synthetic stamps carry the sequence number.
        const int64_t ns = nanoseconds_of(clouds[i].cloud.message.header.stamp);
        // For frame 3 the stamp lies 99,999,999 ns past the base, and dividing by the frame
        // interval of 33,333,333 ns gives 3 again.
        const auto seq = static_cast<uint64_t>((ns - kStampBase) / 33'333'333);
        // The first cloud has no predecessor, and its number may be 0, which would fail against
        // the initial value.
        if (i != 0) {
            EXPECT_GT(seq, previous);
        }
        previous = seq;
        const BusFrame expected = testing::synthetic_frame(seq, 18, 48);
        EXPECT_EQ(ns, expected.realtime_ns);
        // The frame id "x" has no effect, as only the point data is compared.
        EXPECT_EQ(bytes(clouds[i].cloud.message.data), bytes(point_cloud_of(expected, "x").data)) << seq;
    }
    // Frames in between may be missing, but the last of the 40, number 39, must have been
    // delivered.
    EXPECT_EQ(previous, 39u);
}

TEST_P(DdsLoopback, AnInconsistentFrameIsRefusedWithItsReason)
{
    // A part short of its layout, or one of the two images without the
    // other; a part left out whole is no fault (the next test).
    const std::function<void(BusFrame&)> faults[] = {
        [](BusFrame& f) { f.xyzi.pop_back(); },
        [](BusFrame& f) { f.range.pop_back(); },
        [](BusFrame& f) { f.intensity.clear(); },
    };
    for (const auto& fault : faults) {
        // A fresh frame for each round keeps the faults from adding up, so each one is shown to be
        // enough by itself.
        BusFrame frame = testing::synthetic_frame(1, 6, 10);
        fault(frame);
        EXPECT_FALSE(frame.well_formed());
        EXPECT_FALSE(publisher->publish(frame));
        EXPECT_NE(publisher->last_error().find("fewer values"), std::string::npos) << publisher->last_error();
    }
}

TEST_P(DdsLoopback, TheFramesPartsAreWantedWhileTheirTopicsHaveSubscribers)
{
    const auto wanted = [&] {
        const FrameContents c = publisher->wanted();
        return std::pair{c.points, c.images};
    };
    // Without subscribers neither part is wanted, which gives the later answers a known start.
    EXPECT_EQ(wanted(), std::pair(false, false));
    auto depth = subscribe(kDepthTopic, MessageKind::Image);
    ASSERT_TRUE(wait_until([&] { return publisher->matched().depth == 1; }));
    // The depth image is made from the frame's points, so a depth reader alone asks for the points
    // and not for the images.
    EXPECT_EQ(wanted(), std::pair(true, false));
    auto range = subscribe(kRangeTopic, MessageKind::Image);
    ASSERT_TRUE(wait_until([&] { return publisher->matched().range == 1; }));
    EXPECT_EQ(wanted(), std::pair(true, true));

    // A frame taken before the range reader came, without its images: no
    // fault, and no range message; the next frame's images reach it.
    BusFrame without = testing::synthetic_frame(1, 6, 10);
    without.range.clear();
    without.intensity.clear();
    EXPECT_TRUE(publisher->publish(without)) << publisher->last_error();
    const BusFrame whole = testing::synthetic_frame(2, 6, 10);
    EXPECT_TRUE(publisher->publish(whole)) << publisher->last_error();
    // Depth needs only the points, so both frames reach its reader, the one without images
    // included.
    EXPECT_EQ(take_at_least(*depth, 2).size(), 2u);
    const auto ranges = take_at_least(*range, 1);
    ASSERT_EQ(ranges.size(), 1u);
    // The stamp tells which of the two frames arrived: the second, since the first had no range to
    // send.
    EXPECT_EQ(nanoseconds_of(ranges[0].image.message.header.stamp), whole.realtime_ns);
    // A late or doubled range message would show up here.
    EXPECT_TRUE(range->take(50ms).empty());
}

// The names given to the two settings become part of the test names, where gtest accepts only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Qos, DdsLoopback, ::testing::Values(Reliability::BestEffort, Reliability::Reliable),
                         [](const auto& info) {
                             return info.param == Reliability::Reliable ? std::string("Reliable")
                                                                        : std::string("BestEffort");
                         });

// The latched topics reach a reader created after they were written, in
// the bytes the project's CDR writer gives (which recordings store).
TEST(LatchedTopics, ALateReaderGetsTheTransformsInTheWriterOfCdrsBytes)
{
    PublisherOptions options;
    options.prefix = unique_prefix();
    options.domain = kDomain;
    // Six different values, so that two of them swapped on the way would change the bytes.
    options.mount = Mount{"base_link", 0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
    auto publisher = Ros2Publisher::open(options);
    const DdsEntity participant = open_participant(kDomain);
    auto tf = Ros2Subscriber::open(participant, dds_topic_of(kTfStaticTopic), MessageKind::TFMessage,
                                   kLatchedReaderQos, true);
    // Other tests' publishers share /tf_static: keep this one's sample.
    const FrameIds frames = options.frames();
    std::vector<uint8_t> got;
    ASSERT_TRUE(wait_until([&] {
        for (auto& s : tf->take(50ms))
            if (std::search(s.cdr.begin(), s.cdr.end(), frames.body.begin(), frames.body.end()) != s.cdr.end())
                got = s.cdr;
        return !got.empty();
    }));
    int32_t sec = 0;
    uint32_t nsec = 0;
    // The publisher chose the stamp itself, so it is read back for the expected message. The CDR
    // header takes 4 bytes and the length of the transform list 4 more, which puts the seconds at
    // offset 8 and the nanoseconds at 12.
    std::memcpy(&sec, got.data() + 8, 4);
    std::memcpy(&nsec, got.data() + 12, 4);
    EXPECT_EQ(got, cdr_of(static_transforms(frames, options.mount, {sec, nsec})));
}

TEST(LatchedTopics, DiscoveryInfoIsWrittenInEitherGidSizeInTheWriterOfCdrsBytes)
{
    // The two distributions differ in the size of a gid, so each needs its own message kind to
    // decode.
    for (const RosDistro distro : {RosDistro::Humble, RosDistro::Jazzy}) {
        const DdsEntity writer_side = open_participant(kDomain);
        DiscoveryInfoWriter info(writer_side, distro);
        // Announced before the reading participant exists, so the reader gets the message only if
        // it is latched.
        info.announce("/ns", "node", {&info.writer()});
        const DdsEntity reader_side = open_participant(kDomain);
        auto sub = Ros2Subscriber::open(reader_side, kDiscoveryInfoTopic,
                                        distro == RosDistro::Humble ? MessageKind::EntitiesInfoHumble
                                                                    : MessageKind::EntitiesInfoJazzy,
                                        kLatchedReaderQos, true);
        // The expected entry names one node with no readers and a single writer, the discovery
        // writer itself, as it was announced above.
        ParticipantEntitiesInfo want{gid_of(writer_side, distro),
                                     {{"/ns", "node", {}, {gid_of(info.writer(), distro)}}}};
        ASSERT_EQ(want.gid.data.size(), gid_size(distro));
        const std::vector<uint8_t> expected = cdr_of(want);
        bool seen = false;
        ASSERT_TRUE(wait_until([&] {
            // Other participants in the domain may write to this topic too, so a sample that
            // differs is passed over, and one match is enough.
            for (auto& s : sub->take(50ms)) seen |= s.cdr == expected;
            return seen;
        })) << name_of(distro);
    }
}

// Modules published side by side, each under a prefix of its own, as one
// process publishing several modules does: every module's tree reaches a
// late reader of /tf_static under that module's frame names, no frame is in
// two trees, and every module is a node of its own.
TEST(LatchedTopics, ModulesUnderPrefixesOfTheirOwnEachHaveTheirOwnTreeAndNode)
{
    // Both modules share a unique root, so their names differ only in the last part, where a
    // mix-up would be easiest.
    const std::string robot = unique_prefix();
    std::vector<PublisherOptions> modules(2);
    modules[0].prefix = robot + "/front";
    modules[1].prefix = robot + "/rear";
    // Only the second module gets a mount, so the two trees differ in their transforms as well as
    // in their names.
    modules[1].mount = Mount{"base_link", -0.4, 0, 0.2, 0, 0, 3.14159};
    std::vector<std::unique_ptr<Ros2Publisher>> publishers;
    for (auto& m : modules) {
        m.domain = kDomain;
        publishers.push_back(Ros2Publisher::open(m));
    }
    const DdsEntity participant = open_participant(kDomain);
    auto tf = Ros2Subscriber::open(participant, dds_topic_of(kTfStaticTopic), MessageKind::TFMessage,
                                   kLatchedReaderQos, true);
    auto info = Ros2Subscriber::open(participant, kDiscoveryInfoTopic, MessageKind::EntitiesInfoJazzy,
                                     kLatchedReaderQos, true);
    const auto holds = [](const std::vector<uint8_t>& cdr, const std::string& text) {
        // Strings go out with their terminating NUL: a name is not found
        // inside a longer one.
        const std::string z = text + '\0';
        // With the NUL appended, a search for "front_link" does not match "front_link_2".
        return std::search(cdr.begin(), cdr.end(), z.begin(), z.end()) != cdr.end();
    };
    std::vector<std::vector<uint8_t>> trees(modules.size()), nodes(modules.size());
    // Trees and nodes may come in over several rounds. What was found is kept outside the lambda,
    // and the wait ends once all four entries are filled.
    ASSERT_TRUE(wait_until([&] {
        for (auto& s : tf->take(20ms))
            for (size_t i = 0; i < modules.size(); ++i)
                if (holds(s.cdr, modules[i].frames().body)) trees[i] = s.cdr;
        for (auto& s : info->take(20ms))
            for (size_t i = 0; i < modules.size(); ++i)
                if (holds(s.cdr, node_name_for_prefix(modules[i].prefix))) nodes[i] = s.cdr;
        return std::none_of(trees.begin(), trees.end(), [](const auto& t) { return t.empty(); }) &&
               std::none_of(nodes.begin(), nodes.end(), [](const auto& n) { return n.empty(); });
    }));
    const FrameIds front = modules[0].frames(), rear = modules[1].frames();
    EXPECT_EQ(front.body, robot.substr(1) + "_front_link");
    EXPECT_EQ(rear.optical, robot.substr(1) + "_rear_optical_frame");
    for (size_t i = 0; i < modules.size(); ++i) {
        // 1 - i picks the other of two modules; with a third one the index would no longer fit.
        const FrameIds mine = modules[i].frames(), other = modules[1 - i].frames();
        int32_t sec = 0;
        uint32_t nsec = 0;
        // Each publisher stamped its own tree, so the stamp is taken from the received bytes
        // before the expected ones are built.
        std::memcpy(&sec, trees[i].data() + 8, 4);
        std::memcpy(&nsec, trees[i].data() + 12, 4);
        EXPECT_EQ(trees[i], cdr_of(static_transforms(mine, modules[i].mount, {sec, nsec}))) << modules[i].prefix;
        for (const std::string& id : {other.body, other.optical, other.reference})
            EXPECT_FALSE(holds(trees[i], id)) << modules[i].prefix << "'s tree names " << id;
        EXPECT_FALSE(holds(nodes[i], node_name_for_prefix(modules[1 - i].prefix)));
    }
}

// The bus's domain starts from its defaults under CYCLONEDDS_URI, whose
// settings win, and ends with the bus's last participant in it, so the next
// one starts from the configuration as it is then. The DDS's trace of its
// configuration (written when the domain ends) shows what it ran with.
TEST(BusDomain, DefaultsUnderTheUsersConfigurationForAsLongAsTheBusIsInIt)
{
    // A domain of its own, because the configuration is read when the domain starts. A participant
    // of another test in it would keep the earlier settings in force.
    constexpr uint32_t kOwnDomain = 78;
    const char* const given = std::getenv("CYCLONEDDS_URI");
    const std::string users = given != nullptr ? given : "";
    const std::string trace = ::testing::TempDir() + "bus_domain_" + std::to_string(getpid()) + ".log";
    const auto run_with = [&](const std::string& general) {
        // The test's fragment is appended to the user's configuration after a comma, the separator
        // Cyclone DDS uses between sources, so the settings given from outside still apply.
        const std::string uri = users + (users.empty() ? "" : ",") + "<CycloneDDS><Domain id=\"any\"><General>" +
                                general + "</General><Tracing><Category>config</Category><OutputFile>" + trace +
                                "</OutputFile></Tracing></Domain></CycloneDDS>";
        // An ASSERT inside a lambda leaves only the lambda, so after a failure here the test goes
        // on to the expectations below.
        ASSERT_EQ(setenv("CYCLONEDDS_URI", uri.c_str(), 1), 0);
        // An old trace is removed first, so the text read afterwards comes from this run.
        std::remove(trace.c_str());
        {
            // Two participants show that the domain is shared. Both end at the closing brace,
            // which ends the domain and gets the trace written before it is read.
            const DdsEntity first = open_participant(kOwnDomain);
            const DdsEntity second = open_participant(kOwnDomain);
        }
    };
    const auto traced = [&] {
        std::ifstream in(trace);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    // Nothing is set for the general section, so the message size in the trace has to be the bus's
    // default.
    run_with("");
    std::string text = traced();
    EXPECT_NE(text.find("Domain/General/MaxMessageSize/#text: 65500 B"), std::string::npos) << text;
    if (!users.empty()) {
        // The test's own settings (loopback only) stand as well.
        EXPECT_NE(text.find("NetworkInterface[@name]: lo"), std::string::npos) << text;
    }
    // The domain of the first run has ended, so this value takes effect only if the configuration
    // is read again. The default must then be gone from the trace.
    run_with("<MaxMessageSize>30000B</MaxMessageSize>");
    text = traced();
    EXPECT_NE(text.find("Domain/General/MaxMessageSize/#text: 30000 B"), std::string::npos) << text;
    EXPECT_EQ(text.find("MaxMessageSize/#text: 65500 B"), std::string::npos);

    // Restored for the tests that follow in this process, with unset kept apart from set but
    // empty.
    if (given != nullptr) {
        setenv("CYCLONEDDS_URI", given, 1);
    } else {
        unsetenv("CYCLONEDDS_URI");
    }
    std::remove(trace.c_str());
    // With a null or an empty setting the result is the defaults alone, with no separator left
    // over.
    EXPECT_EQ(domain_configuration(nullptr), kBusDomainDefaults);
    EXPECT_EQ(domain_configuration(""), kBusDomainDefaults);
}

// Other code's participants outlive the bus's in either order: in a domain
// the bus started and in one other code started first.
TEST(BusDomain, OtherCodesParticipantsOutliveTheBusInTheSameDomain)
{
    // One domain for each order of arrival, so what the first case leaves behind cannot influence
    // the second.
    constexpr uint32_t kBusFirst = 79, kOthersFirst = 80;
    // A participant that was deleted, for instance along with its domain, no longer has a valid
    // handle, and the call returns an error instead of OK.
    const auto alive = [](dds_entity_t participant) {
        dds_domainid_t id = 0;
        return dds_get_domainid(participant, &id) == DDS_RETCODE_OK;
    };
    {
        DdsEntity bus = open_participant(kBusFirst);
        const DdsEntity others(dds_create_participant(kBusFirst, nullptr, nullptr), "other code's participant");
        // Drops the bus's only participant here, and with it the bus's hold on a domain that it
        // started itself.
        bus.reset();
        EXPECT_TRUE(alive(others.get()));
        // The domain lives on for them and takes the bus back in.
        const DdsEntity again = open_participant(kBusFirst);
        EXPECT_TRUE(alive(again.get()));
    }
    {
        const DdsEntity others(dds_create_participant(kOthersFirst, nullptr, nullptr), "other code's participant");
        DdsEntity bus = open_participant(kOthersFirst);
        EXPECT_TRUE(alive(bus.get()));
        // Here the other code started the domain, so the bus leaving must not end it.
        bus.reset();
        EXPECT_TRUE(alive(others.get()));
    }
}

// Each step leaves one option wrong, so the exception can be put down to that option.
TEST(Ros2PublisherOptions, BadPrefixOrFrameIdIsRefusedBeforeJoiningTheDomain)
{
    PublisherOptions o;
    o.prefix = "lirex";
    EXPECT_THROW(Ros2Publisher::open(o), BusError);
    // The prefix is put right first, otherwise it would still cause the refusals expected below.
    o.prefix = "/lirex";
    for (const char* bad : {"a\nb", "/cam_link", "cam link"}) {
        o.frame_id = bad;
        EXPECT_THROW(Ros2Publisher::open(o), BusError) << bad;
    }
    // The frame id is cleared as well, which leaves the mount's empty parent frame as the only
    // fault.
    o.frame_id = "";
    o.mount = Mount{"", 0, 0, 0, 0, 0, 0};
    EXPECT_THROW(Ros2Publisher::open(o), BusError);
}

}  // namespace
}  // namespace lirex::bus
