#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus/dds_entity.h"

namespace lirex::bus {

// ROS 2 numbers its domains 0..232 (beyond, the DDS port numbers leave the
// range of UDP ports on Linux).
inline constexpr uint32_t kMaxRosDomain = 232;

// The domain a ROS 2 node would join: the option when given, else the
// ROS_DOMAIN_ID value when set and not empty, else 0. Throws BusError for a
// value that is not a number in range.
uint32_t resolve_domain(std::optional<uint32_t> option, const char* ros_domain_id);

// A DDS participant as ROS 2 creates it, in the given domain. Its network
// settings come from CYCLONEDDS_URI, as for ROS 2 nodes, over the bus's own
// defaults (kBusDomainDefaults) for what CYCLONEDDS_URI leaves unset. A
// domain this process already runs (joined by other code first) keeps its
// settings. The bus's participants share their domain; it ends with the
// last of them, unless other code's participants are still in it.
DdsEntity open_participant(uint32_t domain);

// Where CYCLONEDDS_URI sets nothing: datagrams of up to 64 KiB (the DDS's
// own default is 14,720 bytes). A cloud then takes a fifth of the
// datagrams, and each one costs the kernel of both sides its sending,
// routing and reassembly; on a 1,500-byte link each is still cut into IP
// fragments.
inline constexpr const char* kBusDomainDefaults =
    "<CycloneDDS><Domain id=\"any\"><General><MaxMessageSize>65500B</MaxMessageSize></General></Domain></CycloneDDS>";

// The configuration a domain of the bus starts with: the defaults, then
// what cyclonedds_uri (CYCLONEDDS_URI's value; null or empty when unset)
// names, which overrides them.
std::string domain_configuration(const char* cyclonedds_uri);

}  // namespace lirex::bus
