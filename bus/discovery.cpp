/*
 * Lists the DDS writers that discovery has announced by reading the built-in publication and
 * participant topics through two readers. publications() first maps participant GUIDs to user
 * data, then turns the live writer samples into PublicationInfo records and joins the two by
 * participant GUID. wait_for() repeats that listing until a topic name matches or its deadline
 * passes, sleeping on the waitset in between.
 */
#include "bus/discovery.h"

#include <cstring>
#include <map>

namespace lirex::bus {
namespace {

constexpr size_t kBatch = 256;

// The raw GUID bytes as a map key, not printable text; the explicit length keeps zero bytes from
// cutting it short.
std::string guid_text(const dds_guid_t& g)
{
    return std::string(reinterpret_cast<const char*>(g.v), sizeof g.v);
}

PublicationInfo info_of(const dds_builtintopic_endpoint_t& e)
{
    PublicationInfo p;
    p.topic = e.topic_name != nullptr ? e.topic_name : "";
    p.type = e.type_name != nullptr ? e.type_name : "";
    p.guid.assign(e.key.v, e.key.v + sizeof e.key.v);
    p.participant_guid.assign(e.participant_key.v, e.participant_key.v + sizeof e.participant_key.v);
    // The getters return false when the announced QoS lacks the policy; the record then keeps its
    // own default.
    dds_reliability_kind_t reliability = DDS_RELIABILITY_BEST_EFFORT;
    dds_duration_t blocking = 0;
    if (dds_qget_reliability(e.qos, &reliability, &blocking)) {
        p.reliability = reliability == DDS_RELIABILITY_RELIABLE ? Reliability::Reliable : Reliability::BestEffort;
    }
    dds_history_kind_t history = DDS_HISTORY_KEEP_LAST;
    int32_t depth = 1;
    if (dds_qget_history(e.qos, &history, &depth)) {
        p.keep_all = history == DDS_HISTORY_KEEP_ALL;
        p.depth = depth;
    }
    dds_durability_kind_t durability = DDS_DURABILITY_VOLATILE;
    if (dds_qget_durability(e.qos, &durability)) {
        p.volatile_durability = durability == DDS_DURABILITY_VOLATILE;
    }
    uint32_t n = 0;
    dds_data_representation_id_t* ids = nullptr;
    if (dds_qget_data_representation(e.qos, &n, &ids) && ids != nullptr) {
        // The getter allocates the id array, so it is copied into the record before being freed.
        p.data_representations.assign(ids, ids + n);
        dds_free(ids);
    }
    return p;
}

}  // namespace

std::unique_ptr<DiscoveryReader> DiscoveryReader::open(const DdsEntity& participant)
{
    return std::unique_ptr<DiscoveryReader>(new DiscoveryReader(participant));
}

DiscoveryReader::DiscoveryReader(const DdsEntity& participant)
{
    publications_ = DdsEntity(dds_create_reader(participant.get(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr),
                              "cannot read the built-in publication topic");
    participants_ = DdsEntity(dds_create_reader(participant.get(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr),
                              "cannot read the built-in participant topic");
    waitset_ = DdsEntity(dds_create_waitset(participant.get()), "cannot create a waitset");
    // The condition stays a bare handle because it is a child of the publications reader and is
    // deleted with it. It triggers only on samples not yet read, so the dds_read in publications()
    // also resets it.
    const dds_entity_t condition = dds_create_readcondition(publications_.get(), DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ANY_INSTANCE_STATE);
    if (condition < 0) {
        throw_dds("cannot create a read condition", condition);
    }
    if (const dds_return_t rc = dds_waitset_attach(waitset_.get(), condition, 0); rc < 0) {
        throw_dds("cannot wait for publications", rc);
    }
}

std::vector<PublicationInfo> DiscoveryReader::publications()
{
    // User data by participant, read (not taken) so that later calls see it too.
    std::map<std::string, std::string> user_data;
    {
        // Null sample pointers make dds_read lend its own memory. The loan goes back after the
        // loop, so everything kept must be copied out before that.
        void* samples[kBatch] = {};
        dds_sample_info_t infos[kBatch];
        const dds_return_t n = dds_read(participants_.get(), samples, infos, kBatch, kBatch);
        for (dds_return_t i = 0; i < n; ++i) {
            if (!infos[i].valid_data) {
                continue;
            }
            const auto* p = static_cast<const dds_builtintopic_participant_t*>(samples[i]);
            void* value = nullptr;
            size_t size = 0;
            if (dds_qget_userdata(p->qos, &value, &size) && value != nullptr) {
                user_data[guid_text(p->key)] = std::string(static_cast<const char*>(value), size);
                dds_free(value);
            }
        }
        // A negative n is an error: the loop body never ran and there is no loan to return, so a
        // failed read looks like an empty one.
        if (n > 0) {
            dds_return_loan(participants_.get(), samples, n);
        }
    }
    std::vector<PublicationInfo> out;
    void* samples[kBatch] = {};
    dds_sample_info_t infos[kBatch];
    const dds_return_t n = dds_read(publications_.get(), samples, infos, kBatch, kBatch);
    for (dds_return_t i = 0; i < n; ++i) {
        // A writer that has gone can still have a sample in the cache, with an instance state
        // other than alive; samples without valid data carry only the key.
        if (!infos[i].valid_data || infos[i].instance_state != DDS_IST_ALIVE) {
            continue;
        }
        const auto* e = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
        PublicationInfo p = info_of(*e);
        if (const auto it = user_data.find(guid_text(e->participant_key)); it != user_data.end()) {
            p.participant_user_data = it->second;
        }
        out.push_back(std::move(p));
    }
    if (n > 0) {
        dds_return_loan(publications_.get(), samples, n);
    }
    return out;
}

std::optional<PublicationInfo> DiscoveryReader::wait_for(const std::string& dds_topic, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (PublicationInfo& p : publications()) {
            if (p.topic == dds_topic) {
                return std::move(p);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        // Checked after a listing, so even a zero timeout looks once. With 120 ms and no wake-up,
        // the waits are about 50, 50 and 20 ms.
        if (now >= deadline) {
            return std::nullopt;
        }
        // Woken by new or changed announcements; read samples stay, so the
        // wait is sliced rather than relying on the condition alone.
        const auto slice = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(50), deadline - now);
        dds_waitset_wait(waitset_.get(), nullptr, 0, slice.count());
    }
}

}  // namespace lirex::bus
