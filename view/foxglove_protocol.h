#pragma once

// The Foxglove WebSocket protocol (subprotocol foxglove.websocket.v1) as
// far as a server that only publishes needs it: serverInfo and advertise
// (JSON text), subscribe and unsubscribe from the client, and binary
// message data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lirex::view {

inline constexpr const char* kFoxgloveSubprotocol = "foxglove.websocket.v1";

struct Channel {
    uint32_t id = 0;
    std::string topic;
    std::string schema_name;  // e.g. sensor_msgs/msg/PointCloud2
    std::string schema;       // the ros2msg text with its dependencies
};

std::string server_info_json(const std::string& name, const std::string& session_id);
std::string advertise_json(const std::vector<Channel>& channels);
// level 0 info, 1 warning, 2 error.
std::string status_json(int level, const std::string& message);

struct Subscription {
    uint32_t id = 0;
    uint32_t channel_id = 0;
};

// One message of a client, as far as the server acts on it.
struct ClientRequest {
    enum class Kind { Subscribe, Unsubscribe, Other } kind = Kind::Other;
    std::vector<Subscription> subscriptions;  // Subscribe
    std::vector<uint32_t> subscription_ids;   // Unsubscribe
    std::string op;                           // Other: the op named, if any
};
// nullopt for text that is not a JSON object with an op, or whose
// subscribe/unsubscribe fields have the wrong shape.
std::optional<ClientRequest> parse_client_request(std::string_view text);

// Opcode 0x01: u8 opcode, u32 subscription id, u64 log time (ns), the
// message's bytes, little-endian.
inline constexpr size_t kMessageDataHeader = 13;
std::string message_data(uint32_t subscription_id, uint64_t log_time_ns, const std::vector<uint8_t>& payload);

}  // namespace lirex::view
