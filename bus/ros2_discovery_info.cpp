/*
 * Announces the bus's publisher on ros_discovery_info in the form the chosen ROS 2 release
 * expects. The distro decides three things that must agree: the topic's type descriptor, the Gid
 * size and the wire struct passed to dds_write. The constructor creates the topic and then its
 * writer; announce() gathers the Gids of the participant and the given writers, converts them and
 * writes one sample. DDS failures are thrown.
 */
#include "bus/ros2_discovery_info.h"

#include <algorithm>

#include "bus/ros2_qos.h"
#include "bus/wire_conversion.h"

namespace lirex::bus {
namespace {

// idlc names a type after its IDL module; the 24-byte variant lives in a
// module of its own and is registered under the name ROS 2 uses for both.
dds_topic_descriptor_t renamed(const dds_topic_descriptor_t& d, const char* type_name)
{
    // Positional initialisation: the values must stay in the order of the struct's members. Only
    // the type name differs, and the pointers still refer to the tables of d.
    return {d.m_size,  d.m_align, d.m_flagset, d.m_nkeys,           type_name,
            d.m_keys,  d.m_nops,  d.m_ops,     d.m_meta,            d.type_information,
            d.type_mapping, d.restrict_data_representation};
}

}  // namespace

const dds_topic_descriptor_t& entities_info_descriptor(RosDistro distro)
{
    // Static because the function returns a reference to it; it is built once, on the first call.
    static const dds_topic_descriptor_t humble =
        renamed(humble_rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc, kParticipantEntitiesInfoType);
    return distro == RosDistro::Humble ? humble : rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc;
}

// The match is exact and case-sensitive, so "Humble" gives nullopt. The accepted names are those
// name_of returns.
std::optional<RosDistro> ros_distro_of(const std::string& name)
{
    if (name == "humble") {
        return RosDistro::Humble;
    }
    if (name == "jazzy") {
        return RosDistro::Jazzy;
    }
    return std::nullopt;
}

const char* name_of(RosDistro distro)
{
    return distro == RosDistro::Humble ? "humble" : "jazzy";
}

size_t gid_size(RosDistro distro)
{
    return distro == RosDistro::Humble ? 24 : 16;
}

Gid gid_of(const DdsEntity& entity, RosDistro distro)
{
    dds_guid_t guid{};
    if (const dds_return_t rc = dds_get_guid(entity.get(), &guid); rc < 0) {
        throw_dds("cannot read an entity's GUID", rc);
    }
    Gid gid;
    // Zeroed at full size first, so copying the 16-byte GUID leaves the last 8 of Humble's 24
    // bytes zero; at 16 bytes the GUID fills it.
    gid.data.assign(gid_size(distro), 0);
    std::copy(guid.v, guid.v + sizeof guid.v, gid.data.begin());
    return gid;
}

// Keeps a reference to the participant, which must outlive this object because announce() reads
// its GUID again. The topic comes first since the writer is created on it.
DiscoveryInfoWriter::DiscoveryInfoWriter(const DdsEntity& participant, RosDistro distro)
    : participant_(participant), distro_(distro)
{
    topic_ = DdsEntity(
        dds_create_topic(participant.get(), &entities_info_descriptor(distro), kDiscoveryInfoTopic, nullptr, nullptr),
        std::string("cannot create topic ") + kDiscoveryInfoTopic);
    const DdsQos qos = writer_qos(kLatchedQos);
    writer_ = DdsEntity(dds_create_writer(participant.get(), topic_.get(), qos.get(), nullptr),
                        std::string("cannot create the writer of ") + kDiscoveryInfoTopic);
}

// Each call sends a complete sample with just this node; nothing is carried over from earlier
// calls. The pointers in writers must not be null.
void DiscoveryInfoWriter::announce(const std::string& node_namespace, const std::string& node_name,
                                   const std::vector<const DdsEntity*>& writers)
{
    ParticipantEntitiesInfo info;
    info.gid = gid_of(participant_, distro_);
    NodeEntitiesInfo node{node_namespace, node_name, {}, {}};
    for (const DdsEntity* w : writers) {
        node.writer_gid_seq.push_back(gid_of(*w, distro_));
    }
    info.node_entities_info_seq.push_back(std::move(node));
    dds_return_t rc = 0;
    // The sample must have the layout of the type the topic was created with, so this choice has
    // to follow entities_info_descriptor.
    if (distro_ == RosDistro::Humble) {
        WireEntitiesInfo24 wire;
        to_wire(info, wire);
        rc = dds_write(writer_.get(), &wire.sample);
    } else {
        WireEntitiesInfo16 wire;
        to_wire(info, wire);
        rc = dds_write(writer_.get(), &wire.sample);
    }
    if (rc < 0) {
        throw_dds(std::string("writing ") + kDiscoveryInfoTopic, rc);
    }
}

}  // namespace lirex::bus
