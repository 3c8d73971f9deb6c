#include "bus/ros2_participant.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "bus/ros2_qos.h"

namespace lirex::bus {

uint32_t resolve_domain(std::optional<uint32_t> option, const char* ros_domain_id)
{
    if (option) {
        if (*option > kMaxRosDomain) {
            throw BusError("domain id must be 0.." + std::to_string(kMaxRosDomain) + " (got " +
                           std::to_string(*option) + ")");
        }
        return *option;
    }
    if (ros_domain_id == nullptr || *ros_domain_id == '\0') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(ros_domain_id, &end, 10);
    // The first character must be a digit because strtoul itself accepts leading blanks and signs,
    // so " 5" and "+5" are refused here; the *end test refuses trailing text such as "5x".
    if (errno != 0 || *end != '\0' || *ros_domain_id < '0' || *ros_domain_id > '9' || value > kMaxRosDomain) {
        throw BusError("ROS_DOMAIN_ID must be 0.." + std::to_string(kMaxRosDomain) + " (got \"" +
                       std::string(ros_domain_id) + "\")");
    }
    return static_cast<uint32_t>(value);
}

std::string domain_configuration(const char* cyclonedds_uri)
{
    std::string configuration = kBusDomainDefaults;
    if (cyclonedds_uri != nullptr && *cyclonedds_uri != '\0') {
        // The DDS reads a list of sources in order, a later one's settings
        // over an earlier one's.
        configuration += ',';
        configuration += cyclonedds_uri;
    }
    return configuration;
}

namespace {

// A domain the bus created, deleted with the last of the bus's
// participants in it; left to the end of the process while other code's
// participants are still in it, as deleting a domain deletes them.
class BusDomain {
public:
    explicit BusDomain(dds_entity_t handle) : handle_(handle) {}
    ~BusDomain()
    {
        if (dds_get_children(handle_, nullptr, 0) == 0) {
            dds_delete(handle_);
        }
    }
    BusDomain(const BusDomain&) = delete;
    BusDomain& operator=(const BusDomain&) = delete;

private:
    dds_entity_t handle_;
};

std::mutex domains_mutex;
std::map<uint32_t, std::weak_ptr<BusDomain>> domains;

// The bus's domain of that id, created when this process has none yet; null
// when other code created it first.
std::shared_ptr<BusDomain> bus_domain(uint32_t domain)
{
    std::lock_guard lock(domains_mutex);
    if (auto kept = domains[domain].lock()) {
        return kept;
    }
    const dds_entity_t handle =
        dds_create_domain(domain, domain_configuration(std::getenv("CYCLONEDDS_URI")).c_str());
    if (handle == DDS_RETCODE_PRECONDITION_NOT_MET) {
        return nullptr;
    }
    if (handle < 0) {
        throw_dds("cannot start DDS domain " + std::to_string(domain), handle);
    }
    // The last participant's release deletes the domain under the lock, so
    // a participant opened meanwhile waits and starts a new one.
    std::shared_ptr<BusDomain> created(new BusDomain(handle), [](BusDomain* d) {
        std::lock_guard release_lock(domains_mutex);
        delete d;
    });
    domains[domain] = created;
    return created;
}

}  // namespace

DdsEntity open_participant(uint32_t domain)
{
    const DdsQos qos = participant_qos();
    std::shared_ptr<BusDomain> kept = bus_domain(domain);
    return DdsEntity(dds_create_participant(domain, qos.get(), nullptr), "cannot join DDS domain " + std::to_string(domain),
                     std::move(kept));
}

}  // namespace lirex::bus
