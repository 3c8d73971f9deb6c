/*
 * Settles which DDS domain to join and opens a participant in it. An explicit option wins over the
 * environment value, which is then not even parsed.
 */
#include "bus/ros2_participant.h"

#include <cerrno>
#include <cstdlib>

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

DdsEntity open_participant(uint32_t domain)
{
    const DdsQos qos = participant_qos();
    return DdsEntity(dds_create_participant(domain, qos.get(), nullptr), "cannot join DDS domain " + std::to_string(domain));
}

}  // namespace lirex::bus
